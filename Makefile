# The project's commands. Each one installs what it needs first.
#   make test   build everything and run every test under Wine
#   make demo   build and run the driver in a host session
#   make dll    build only the driver DLLs
#   make bench  build and print the stream thread's cost
#   make dist   build the Windows installer
#   make fuzz   build and fuzz the driver: SECONDS of host and SECONDS of
#               device fuzzing (default 600 each) from SEED (default 1)
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup configure build dll test bench demo dist fuzz clean
SECONDS ?= 600
SEED ?= 1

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

demo: build
	@scripts/demo.sh $(BUILD)

fuzz: build
	@scripts/wine-session.sh $(BUILD) scripts/fuzz.sh $(BUILD) $(SECONDS) $(SEED)

# The Windows installer of the shipped build: build/dist/Kelvane-Pro-ASIO-Setup.exe
dist: configure
	@cmake --build $(BUILD) -j $(JOBS) --target kelvane_installer -- --no-print-directory
	@echo "Installer: $(BUILD)/dist/Kelvane-Pro-ASIO-Setup.exe"

clean:
	rm -rf $(BUILD)
