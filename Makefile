# The project's commands. Each one installs what it needs first.
#   make test   build everything and run every test under Wine
#   make demo   build and run the driver in a host session
#   make dll    build only the driver DLLs
#   make bench  build and print the stream thread's cost
#   make soak   the host's checking session on a loaded machine, above the
#               load and at equal priority (SECONDS=600 BUFFER=256)
#   make dist   build the Windows installer
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
SECONDS ?= 600
BUFFER ?= 256

.PHONY: setup configure build dll test bench soak demo dist clean

setup:
	@scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

dll: configure
	@cmake --build $(BUILD) -j $(JOBS) --target kelvane_asio kelvane_asio_vmix

test: build
	@scripts/wine-session.sh $(BUILD) ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: build
	@scripts/wine-session.sh $(BUILD) scripts/wine-run.sh $(BUILD)/bench/bench_stream.exe

soak: build
	@bench/soak.sh $(BUILD) $(SECONDS) $(BUFFER)

demo: build
	@scripts/demo.sh $(BUILD)

# The Windows installer of the shipped build: build/dist/Kelvane-Pro-ASIO-Setup.exe
dist: configure
	@cmake --build $(BUILD) -j $(JOBS) --target kelvane_installer -- --no-print-directory
	@echo "Installer: $(BUILD)/dist/Kelvane-Pro-ASIO-Setup.exe"

clean:
	rm -rf $(BUILD)
