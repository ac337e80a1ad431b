# make run   - install what is missing, build, start the agent on this terminal
# make test  - install what is missing, build, run every test
# make bench - build and run the benchmarks
.PHONY: setup build run test bench clean

PRESET ?= release

setup:
	@bash scripts/setup.sh

build: setup
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET)

run: build
	./build/bin/korvel-remote-helper

test: build
	ctest --preset $(PRESET)

bench: build
	bash bench/run.sh

clean:
	rm -rf build build-*
