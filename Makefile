# The project's commands. Each one installs what it needs first.
#   make test   build both drivers and run every test under Wine, both suites
#   make demo   build and run the 32-bit and the 64-bit driver in host sessions
#   make dll    build only the driver DLLs and host tools, 32- and 64-bit
#   make bench  build and print the stream thread's cost (32- and 64-bit)
#   make soak   the host's checking session on a loaded machine, above the
#               load and at equal priority (SECONDS=600 BUFFER=256; LOAD=N
#               busy loops instead of a quarter of the cores)
#   make dist   build the Windows installer (both drivers in one), with the
#               user guide and its pictures of the control panel
#   make pictures  capture the control panel's pictures for the guide (the
#               panel test, when they are missing or older than the panel)
#   make conformance  build the conformance programs (32- and 64-bit) into
#               $(BUILD)/dist/, to run on a PC with the mixer
#   make fuzz   fuzz the 32-bit driver: SECONDS of host and SECONDS of device
#               fuzzing (600 each) from SEED (1), then 1000 long-life cycles
# Two build trees from one source: $(BUILD) for 32-bit Windows and
# $(BUILD64) for 64-bit Windows, each with its own Wine prefix.
BUILD ?= build
BUILD64 ?= $(BUILD)/x64
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
SECONDS ?= 600
BUFFER ?= 256
SEED ?= 1

.PHONY: setup configure build dll test bench soak demo dist pictures conformance fuzz clean

setup:
	@scripts/setup.sh

# Each tree knows where the other is: the installer (built in the 32-bit
# tree) packs both, and tests register both drivers side by side.
configure: setup
	@cmake --no-warn-unused-cli -S . -B $(BUILD64) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake \
	  -DKELVANE_PEER_BUILD=$(abspath $(BUILD)) $(CMAKE_FLAGS) >/dev/null
	@cmake --no-warn-unused-cli -S . -B $(BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
	  -DKELVANE_PEER_BUILD=$(abspath $(BUILD64)) $(CMAKE_FLAGS) >/dev/null

# The 64-bit tree first: the 32-bit tree's installer takes its files.
build: configure
	@cmake --build $(BUILD64) -j $(JOBS) -- --no-print-directory
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

dll: configure
	@cmake --build $(BUILD64) -j $(JOBS) --target kelvane_asio kelvane_asio_vmix kelvane_host -- --no-print-directory
	@cmake --build $(BUILD) -j $(JOBS) --target kelvane_asio kelvane_asio_vmix kelvane_host -- --no-print-directory

# Both suites, one after the other, each in its own prefix and display. The
# installer under test carries the guide with its pictures.
test: build
	@scripts/guide-pictures.sh $(BUILD) $(JOBS)
	@scripts/test-both.sh $(BUILD) $(BUILD64) $(JOBS)

bench: build
	@echo "== 32-bit"
	@scripts/wine-session.sh $(BUILD) scripts/wine-run.sh $(BUILD)/bench/bench_stream.exe
	@echo "== 64-bit"
	@scripts/wine-session.sh $(BUILD64) scripts/wine-run.sh $(BUILD64)/bench/bench_stream.exe

soak: build
	@SOAK_LOAD=$(LOAD) bench/soak.sh $(BUILD) $(SECONDS) $(BUFFER)

demo: build
	@scripts/demo.sh $(BUILD)
	@scripts/demo.sh $(BUILD64)

fuzz: build
	@scripts/wine-session.sh $(BUILD) scripts/fuzz.sh $(BUILD) $(SECONDS) $(SEED)

# The Windows installer of the shipped builds: build/dist/Kelvane-Pro-ASIO-Setup.exe
dist: configure
	@cmake --build $(BUILD64) -j $(JOBS) --target kelvane_asio kelvane_host -- --no-print-directory
	@cmake --build $(BUILD) -j $(JOBS) --target kelvane_installer -- --no-print-directory
	@scripts/guide-pictures.sh $(BUILD) $(JOBS)
	@echo "Installer: $(BUILD)/dist/Kelvane-Pro-ASIO-Setup.exe"

# The device layer's cases against the system's stack, both bitnesses, side
# by side in the 32-bit tree's distribution folder.
conformance: configure
	@cmake --build $(BUILD64) -j $(JOBS) --target kelvane_conformance -- --no-print-directory
	@cmake --build $(BUILD) -j $(JOBS) --target kelvane_conformance -- --no-print-directory
	@cp $(BUILD64)/dist/kelvane-conformance64.exe $(BUILD)/dist/
	@echo "Conformance programs: $(BUILD)/dist/kelvane-conformance.exe, $(BUILD)/dist/kelvane-conformance64.exe"

# The control panel's pictures in the guide, captured from its window.
pictures: configure
	@cmake --build $(BUILD64) -j $(JOBS) --target kelvane_asio kelvane_host -- --no-print-directory
	@scripts/guide-pictures.sh $(BUILD) $(JOBS)

clean:
	rm -rf $(BUILD) $(BUILD64)
