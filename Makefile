# The two commands of the README, thin over scripts/ and CMake.
#   make demo   set up, build and run the tour of every subsystem
#   make test   set up, build every lane and run all tests
#   make bench  set up, build and run every benchmark beside its peer (table)
#   make docs   set up and build the HTML reference
JOBS ?= $(shell nproc)
# make sdk LIBC=uclibc: the SDK for the board's own C library.
LIBC ?= glibc
# The builds below run make again through cmake: no "Entering directory".
MAKEFLAGS += --no-print-directory
# make demo V=1: every step's own output, not one line per step.
V ?= 0
BUILD_LOG = build/default/build.log

.PHONY: demo test setup build target sdk abi-baseline bench docs clean fuzz-long soak

setup:
	@./scripts/setup.sh

build: setup
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

# The demo's build is logged, not shown; its tail is shown when it fails.
demo: setup
	@cmake --preset default >/dev/null
	@echo "demo: building (log: $(BUILD_LOG))"
	@cmake --build --preset default -j $(JOBS) >$(BUILD_LOG) 2>&1 || { tail -n 40 $(BUILD_LOG); exit 1; }
	@./build/default/examples/demo $(if $(filter 1,$(V)),--verbose)

test: setup
	@JOBS=$(JOBS) ./scripts/test.sh

# The ARMv7 and real-kernel lanes (see README).
target: setup
	@JOBS=$(JOBS) ./scripts/target.sh

# The relocatable armhf SDK archive (build/camplatform-sdk-<version>-armhf.tar.gz;
# LIBC=uclibc: build/camplatform-sdk-<version>-armhf-uclibc.tar.gz, for uClibc).
sdk: setup
	@LIBC=$(LIBC) JOBS=$(JOBS) ./scripts/sdk.sh

# Records the board's (armhf) ABI of the three libraries in abi/, which the
# abi lane of make test compares every build with: after a release that
# added exports, or with a new SONAME major version (see scripts/abi.sh).
abi-baseline: setup
	@JOBS=$(JOBS) ./scripts/abi.sh record

# Every benchmark beside its peer, pinned, one Markdown table (see README).
bench: setup
	@JOBS=$(JOBS) ./scripts/bench.sh

# The HTML reference of the public headers: build/default/docs/html/index.html
# (also built, and installed, with everything else).
docs: setup
	@cmake --preset default >/dev/null
	@cmake --build --preset default --target docs

clean:
	rm -rf build

# Every fuzz target for FUZZ_SECONDS (default 600) at once; not part of test.
fuzz-long: setup
	@JOBS=$(JOBS) ./scripts/fuzz-long.sh

# The soak and churn tests for SOAK_SECONDS (default 600) each; not part of test.
soak: setup
	@JOBS=$(JOBS) ./scripts/soak.sh
