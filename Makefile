# The two set-up commands: `make run` serves on 127.0.0.1:8000 from the
# repository root; `make test` builds and runs the whole suite with ctest.
BUILD ?= build
CMAKE_FLAGS ?=
CTEST_FLAGS ?= --output-on-failure

.PHONY: setup build run test clean

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD)

run: build
	./$(BUILD)/src/zembo_code

test: build
	cd $(BUILD) && ctest $(CTEST_FLAGS)

clean:
	rm -rf $(BUILD)
