# The README's commands. Each target works from a fresh clone.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DESTDIR ?=
PACKAGE_DIR ?= build-package
DEMO_DIR ?= build-demo

.PHONY: all deps configure build test demo bench install package format lint clean

all: build

# The packages the build, the tests and the benchmarks need (scripts/install-deps test).
deps:
	scripts/install-deps test

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# A first try: only the two programs, in a folder of their own configured without the tests and
# the benchmarks (so only the build packages are needed), at -O0 without debug information, which
# needs well under half the compile time of the everyday -O2 -g (from a fresh clone on the idle
# 2-core machine: 102 s at -O1, 91 s at -O0, the demo's own run included). No ccache
# by default: a first build fills the cache, which costs 8 % more; say
# CMAKE_FLAGS=-DCMAKE_CXX_COMPILER_LAUNCHER=ccache to use it.
demo:
	scripts/install-deps build
	test -f $(DEMO_DIR)/build.ninja || cmake -S . -B $(DEMO_DIR) -G Ninja -DMORV_TESTS=OFF \
	  -DMORV_BENCH=OFF -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O0 \
	  $(CMAKE_FLAGS) >/dev/null
	cmake --build $(DEMO_DIR) -j $(JOBS) --target morv-upload morv-sandbox
	scripts/demo $(DEMO_DIR)

bench: build
	cmake --build $(BUILD_DIR) --target benchmarks -j $(JOBS)

# Only what is installed is built: the programs and the compressed manual pages.
install: configure
	cmake -S . -B $(BUILD_DIR) -DCMAKE_INSTALL_PREFIX="$(PREFIX)" >/dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS) --target morv-upload morv-sandbox morv_docs
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR)

# The Debian package: a Release build for /usr in its own folder, without the tests and the
# benchmarks, with Debian's hardening flags (fortified functions, read-only relocations bound at
# start) and its -O2 (the Release type's own -O3 would come later and win) but no debug
# information (the binaries are stripped), packed by CPack, which would build every target first
# without CMAKE_SKIP_INSTALL_ALL_DEPENDENCY. dpkg-dev, file and lintian come with the ci
# packages. PACKAGE_PARTS=-DMORV_TESTS=ON keeps the tests (and -DMORV_BENCH=ON the benchmarks)
# in the package's folder, so `make test BUILD_DIR=build-package` then tests the very objects
# the package holds (CI does).
BUILDFLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
PACKAGE_PARTS ?= -DMORV_TESTS=OFF -DMORV_BENCH=OFF
package:
	scripts/install-deps ci
	cmake -S . -B $(PACKAGE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	  $(PACKAGE_PARTS) \
	  -DCMAKE_CXX_FLAGS="$$($(BUILDFLAGS) CPPFLAGS) $$($(BUILDFLAGS) CXXFLAGS) -g0" \
	  -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(BUILDFLAGS) LDFLAGS)" \
	  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(PACKAGE_DIR) -j $(JOBS) --target morv-upload morv-sandbox morv_docs
	cd $(PACKAGE_DIR) && cpack -G DEB

format:
	find src sandbox tests bench fuzz -name '*.cpp' -o -name '*.h' 2>/dev/null | xargs clang-format -i

# The lint stage (scripts/lint): clang-format's check over the sources, then clang-tidy
# (.clang-tidy) over src/ with this build folder's compile commands, configured again first so
# that they follow the CMakeLists.txt files as they are. CI runs the format check alone: tidy
# takes about 140 s on its 2 cores (CONTRIBUTING.md).
lint: configure
	scripts/install-deps ci
	scripts/lint format
	cmake -S . -B $(BUILD_DIR) >/dev/null
	scripts/lint tidy $(BUILD_DIR) $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(PACKAGE_DIR) $(DEMO_DIR)
