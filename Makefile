# The two commands of the README, thin over scripts/ and CMake.
#   make demo   set up, build and run the tour of every subsystem
#   make test   set up, build every lane and run all tests
#   make bench  set up, build and run every benchmark beside its peer (table)
JOBS ?= $(shell nproc)

.PHONY: demo test setup build target bench clean

setup:
	@./scripts/setup.sh

build: setup
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

demo: build
	@./build/default/examples/demo

test: setup
	@JOBS=$(JOBS) ./scripts/test.sh

# The ARMv7 and real-kernel lanes (see README).
target: setup
	@JOBS=$(JOBS) ./scripts/target.sh

# Every benchmark beside its peer, pinned, one Markdown table (see README).
bench: setup
	@JOBS=$(JOBS) ./scripts/bench.sh

clean:
	rm -rf build
