# The two set-up commands: `make run` serves on 127.0.0.1:8000 from the
# repository root; `make test` builds and runs the whole suite with ctest.
# Our own builds treat warnings as errors (ZEMBO_WERROR); a plain CMake
# configure, as a packager runs it, keeps them warnings.
BUILD ?= build
CMAKE_FLAGS ?=
CTEST_FLAGS ?= --output-on-failure
# Tests that may run side by side run as many at a time as the machine has
# processors, and never fewer than two (most of them wait on the engine).
CTEST_JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ "$$n" -ge 2 ] || n=2; echo $$n)
FUZZ_SECONDS ?= 60

.PHONY: setup build compile sandbox-images npm-packages run test screenshots release deb check-sanitizers \
	fuzz bench playground clean

setup:
	bash scripts/setup.sh

# The host's packages and the engine, then the compile, the sandbox images and
# the npm packages side by side: building an image mostly waits on the network
# and the disk. The three share the set-up's one update of the package lists.
build:
	@ZEMBO_APT_UPDATED="$$(mktemp)"; export ZEMBO_APT_UPDATED; \
	trap 'rm -f "$$ZEMBO_APT_UPDATED"' EXIT; \
	bash scripts/setup.sh --host-only && \
	$(MAKE) --no-print-directory -j3 compile sandbox-images npm-packages

npm-packages:
	bash scripts/browser_setup.sh

compile:
	cmake -S . -B $(BUILD) -G Ninja -DZEMBO_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)

sandbox-images:
	bash scripts/images.sh

run: build
	./$(BUILD)/src/zembo_code

# Tests labelled `serial` stop the engine or load the whole machine: they run
# alone, after the rest. They run even when the rest failed, so that the log
# has both summaries; the target fails at the end if either part failed.
test: build
	cd $(BUILD) || exit 1; failed=0; \
	ctest $(CTEST_FLAGS) -j$(CTEST_JOBS) -LE serial || failed=1; \
	if ctest -N -L serial | grep -q 'Total Tests: [1-9]'; then \
	    ctest $(CTEST_FLAGS) -L serial || failed=1; fi; \
	exit $$failed

# The README's screenshots of the playground, docs/playground*.png, refreshed
# from a passing run of the browser test. `make test` leaves them alone: the
# test writes its screenshots into $(BUILD)/screenshots/.
SCREENSHOTS := playground.png playground-phone.png playground-dark.png
screenshots: build
	rm -f $(addprefix $(BUILD)/screenshots/,$(SCREENSHOTS))
	cd $(BUILD) && ctest $(CTEST_FLAGS) -R '^browser_playground$$'
	cp $(addprefix $(BUILD)/screenshots/,$(SCREENSHOTS)) docs/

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
