# The short commands of the project. Every target runs scripts/setup first,
# so a fresh Debian machine needs nothing installed by hand.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 300

.PHONY: all setup build install deb test bench demo fuzz fuzz-smoke faults soak footprint clean

all: build

setup:
	@sh scripts/setup

# The agent as it is shipped: build/quorvel-agent
build: setup
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TESTS=OFF
	cmake --build build -j $(JOBS)

# Installs build/ as the Debian package lays it out, with PREFIX (default
# /usr/local) in place of /usr: PREFIX/sbin/quorvel-agent and quorvel-config,
# their man pages and docs, the unit /etc/systemd/system/quorvel-agent.service
# (/lib/systemd/system for PREFIX=/usr) and the installation root
# /home/Quorvel/{bin,etc}. DESTDIR=/some/dir stages everything below that
# directory instead.
PREFIX ?=
install: build
	DESTDIR="$(DESTDIR)" cmake --install build $(if $(PREFIX),--prefix "$(PREFIX)")

# The Debian package build-deb/quorvel-agent_{version}_{arch}.deb, built with
# Debian's hardening flags and checked with lintian (packaging/deb).
deb: export DEB_BUILD_MAINT_OPTIONS = hardening=+all
deb:
	@sh scripts/setup deb
	cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TESTS=OFF \
	  -DCMAKE_C_FLAGS="$$(dpkg-buildflags --get CFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)"
	cmake --build build-deb -j $(JOBS)
	@deb=$$(sh packaging/deb/build-deb build-deb) && echo "built $$deb" && \
	  lintian --display-info --pedantic --display-experimental --fail-on error,warning,info,pedantic,experimental "$$deb" && echo "lintian: clean"

# All tests, under AddressSanitizer and UndefinedBehaviorSanitizer.
test: setup
	cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_TESTS=ON
	cmake --build build-test -j $(JOBS)
	cd build-test && ctest --output-on-failure -j $(JOBS)

# The agent's short life on loopback, told as it happens (needs root for the
# private namespaces it runs in; nothing leaves the machine).
demo: build
	python3 tools/demo/demo.py build/quorvel-agent build/quorvel-config

# The benchmarks are built as the agent ships (build, deb), so their figures
# are the shipped code's.
bench: setup
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TESTS=OFF -DQV_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

# Every libFuzzer target under fuzz/ (clang, AddressSanitizer + UBSan), run
# one after the other for FUZZ_SECONDS each, the slow ones (http_wire,
# readers, tabelon_locals, tabelon_upload) FUZZ_SLOW_FACTOR times as long;
# prints the executions per target.
FUZZ_SLOW_FACTOR ?= 4
fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON -DQV_TESTS=OFF
	cmake --build build-fuzz -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_SLOW_FACTOR=$(FUZZ_SLOW_FACTOR) sh fuzz/run.sh build-fuzz

# The short run for CI: 20 seconds per target, the slow ones too.
fuzz-smoke:
	$(MAKE) fuzz FUZZ_SECONDS=20 FUZZ_SLOW_FACTOR=1

# The fault-injection suites in full (hundreds of power cuts; root, for the
# private namespaces), on the sanitized build.
faults: setup
	cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_TESTS=ON
	cmake --build build-test -j $(JOBS) --target quorvel-agent quorvel-agent-short-limits
	@for t in tests/faults/test_*.py; do echo "== $$t"; rc=0; \
	  QV_FAULTS_FULL=1 python3 $$t build-test/quorvel-agent || rc=$$?; \
	  [ $$rc -eq 0 ] || [ $$rc -eq 77 ] || exit $$rc; done

# The soak in full: 3,000 cycles against a server that fails at random.
soak: setup
	cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_TESTS=ON
	cmake --build build-test -j $(JOBS) --target quorvel-agent
	@rc=0; QV_FAULTS_FULL=1 python3 tests/soak/test_soak.py build-test/quorvel-agent || rc=$$?; \
	  [ $$rc -eq 0 ] || [ $$rc -eq 77 ] || exit $$rc

# Resident memory and CPU per cycle of the shipped build on a realistic installation.
footprint: build
	@rc=0; python3 bench/footprint.py build/quorvel-agent || rc=$$?; \
	  [ $$rc -eq 0 ] || [ $$rc -eq 77 ] || exit $$rc

clean:
	rm -rf build build-test build-bench build-fuzz build-deb
