# The two set-up commands: `make run` serves on 127.0.0.1:8000 from the
# repository root; `make test` builds and runs the whole suite with ctest.
# Our own builds treat warnings as errors (ZEMBO_WERROR); a plain CMake
# configure, as a packager runs it, keeps them warnings.
BUILD ?= build
CMAKE_FLAGS ?=
CTEST_FLAGS ?= --output-on-failure
FUZZ_SECONDS ?= 60

.PHONY: setup build compile sandbox-images run test release deb check-sanitizers fuzz bench \
	playground clean

setup:
	bash scripts/setup.sh

# The set-up without the images, then the compile and the sandbox images side by
# side: building an image mostly waits on the network and the disk.
build:
	bash scripts/setup.sh --without-images
	$(MAKE) --no-print-directory -j2 compile sandbox-images

compile:
	cmake -S . -B $(BUILD) -G Ninja -DZEMBO_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)

sandbox-images:
	bash scripts/images.sh

run: build
	./$(BUILD)/src/zembo_code

# Tests labelled `serial` stop the engine or load the whole machine: they run
# alone, after the rest.
test: build
	cd $(BUILD) && ctest $(CTEST_FLAGS) -j2 -LE serial
	cd $(BUILD) && if ctest -N -L serial | grep -q 'Total Tests: [1-9]'; then \
	    ctest $(CTEST_FLAGS) -L serial; fi

# Everything, tests included, as a Release build (-O3) in its own folder.
release: setup
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEMBO_WERROR=ON
	cmake --build build-release

# The Debian package, zembo-code_<version>_<arch>.deb in the build folder.
# It needs only the build packages: no engine, no images.
deb:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) --target zembo_code zembo_changelog
	cd $(BUILD) && cpack -G DEB

check-sanitizers: setup
	bash scripts/check_sanitizers.sh

fuzz: setup
	bash scripts/fuzz.sh $(FUZZ_SECONDS)

bench: build
	bash bench/run.sh

playground: build
	bash scripts/playground.sh

clean:
	rm -rf $(BUILD) build-*
