# The two commands a new user needs: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)

# Debian packages the build and the tests use; `make deps` installs the missing ones as root.
PACKAGES := cmake ninja-build g++ make googletest \
	g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 \
	python3 python3-websockets iproute2 procps miniupnpd-nftables nftables miniupnpc \
	clang libclang-rt-14-dev libbenchmark-dev

VERSION := $(shell awk '/^project/ {print $$3; exit}' CMakeLists.txt)

FUZZ_SECONDS ?= 60
SOAK_SECONDS ?= 600
# The tests with threads of their own: channels, the main loop and its wait, the bridge (whose
# tests play the loop on a thread beside their clients), tunnel, mapper, the control endpoint,
# and the SDK's trainers behind their lossy relay.
TSAN_TESTS ?= ^(CoopPlay|CoopEnds|Channel|Poller|ReceivePath|Routing|RunningServer|TickSchedule|Net|Bridge|WsQueue|Runner|TunnelExit|Process|Upnp|Program|E2ePlay|Sim|Fault|E2eFriends|ControlEndpoint)

.PHONY: all run test test-linux test-windows test-tsan release windows dist dist-check fuzz fuzz-smoke soak bench deps format clean

all: release

deps:
	@missing=$$(for p in $(PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing:" $$missing; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing >/dev/null; \
	  else \
	    echo "Missing packages (run as root, or install them): $$missing" >&2; exit 1; \
	  fi; \
	fi

release: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

run: release
	./build/release/server/halvard-server --config halvard-server.ini

test: deps test-linux test-windows release dist-check

test-linux:
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)
	ctest --preset dev -j $(JOBS)

test-windows:
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)
	cmake/wine-prefix.sh up build/windows
	ctest --preset windows -j $(JOBS); rc=$$?; cmake/wine-prefix.sh down build/windows; exit $$rc

windows: deps
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS) --target halvard-server halvard-coop halvard-coop-static

# The operators' packages: dist/halvard-server-$(VERSION)-windows-x64.zip and -linux-x64.tar.gz;
# the trainer authors' dist/halvard-coop-sdk-$(VERSION).zip. The tunnel program goes into each
# package that it is given for:
#   make dist CLOUDFLARED_WINDOWS=path/to/cloudflared.exe CLOUDFLARED_LINUX=path/to/cloudflared
CLOUDFLARED_WINDOWS ?=
CLOUDFLARED_LINUX ?=
DIST_PROGRAMS := build/release/server/halvard-server build/windows/server/halvard-server.exe \
	build/release/halvard-coop build/windows/halvard-coop
dist: release windows
	CLOUDFLARED_WINDOWS='$(CLOUDFLARED_WINDOWS)' CLOUDFLARED_LINUX='$(CLOUDFLARED_LINUX)' \
	  tools/make-dist.sh $(VERSION) $(DIST_PROGRAMS)

# Packs the same programs in a folder of its own, with and without a stand-in for the tunnel
# program (a test program of the dev build that acts as cloudflared under that name), and
# checks the packages as an operator (and a trainer author) would use them. dist/ is left as
# it is.
TUNNEL_STANDIN := build/dev/server/tunnel_test
dist-check: release windows
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS) --target tunnel_test
	tools/dist-check.sh $(VERSION) $(TUNNEL_STANDIN) $(DIST_PROGRAMS)

test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS) -R '$(TSAN_TESTS)'

# libFuzzer targets, each for FUZZ_SECONDS; one line per target with executions and findings.
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	tools/fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

fuzz-smoke:
	$(MAKE) fuzz FUZZ_SECONDS=5

# The real server with simulated players, junk and floods for SOAK_SECONDS.
soak: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)
	tools/soak.sh build/bench $(SOAK_SECONDS)

bench: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)
	tools/bench/run.sh build/bench

# Lays out every C++ file by .clang-format (braces included, which needs clang-format 15 or later).
CLANG_FORMAT ?= clang-format-16
format:
	@command -v $(CLANG_FORMAT) >/dev/null || { [ "$$(id -u)" = 0 ] && apt-get install -y -qq $(CLANG_FORMAT) >/dev/null; } || { echo "$(CLANG_FORMAT) is missing" >&2; exit 1; }
	git ls-files -z '*.cpp' '*.hpp' '*.h' '*.c' | xargs -0 $(CLANG_FORMAT) -i

clean:
	-[ -d build/windows ] && cmake/wine-prefix.sh down build/windows
	rm -rf build
