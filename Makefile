# make run   - install what is missing, build, start the agent
# make test  - install what is missing, build (normal and sanitizers), run every test
# make bench - build and run the benchmarks
# make demo  - fake ordering service + virtual printer + agent, one sample order printed
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
BUILD_SAN ?= build-asan
BUILD_TSAN ?= build-tsan
CMAKE_FLAGS ?=

.PHONY: all setup build build-asan build-tsan run test test-fast bench demo install clean

all: build

setup:
	@bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j$(JOBS)

build-asan: setup
	cmake -S . -B $(BUILD_SAN) -DCMAKE_BUILD_TYPE=Debug -DKC_SANITIZE=ON -DKC_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD_SAN) -j$(JOBS)

build-tsan: setup
	cmake -S . -B $(BUILD_TSAN) -DCMAKE_BUILD_TYPE=Debug -DKC_TSAN=ON -DKC_BUILD_BENCH=OFF -DKC_WITH_GTK=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD_TSAN) -j$(JOBS)

run: build
	./$(BUILD)/bin/KestrovaClient $(ARGS)

test: setup
	bash scripts/run-tests.sh

test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

bench: setup
	bash scripts/run-bench.sh

demo: build
	bash scripts/demo.sh $(BUILD)

install: build
	cmake --install $(BUILD) --prefix $(or $(PREFIX),$(HOME)/.local/kestrova)

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_TSAN)
