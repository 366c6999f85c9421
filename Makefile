# corvane_core: `make run` and `make test` are all a fresh Debian machine needs.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# ON in CI (.ci/run): any compiler warning fails the build.
WARNINGS_AS_ERRORS ?= OFF
RUNTIME_DIR ?= $(CURDIR)/.runtime
DEB_PACKAGES := g++ cmake make pkg-config ccache mold libboost-dev libsqlite3-dev sqlite3 nlohmann-json3-dev \
	libspdlog-dev libfmt-dev libssl-dev libarchive-dev zlib1g-dev libicu-dev libgtest-dev libgmock-dev \
	libbenchmark-dev libjemalloc-dev wrk openssl ledger

# ccache keys on paths relative to the checkout, so another clone of the same commit (CI's)
# reuses this one's objects; the sloppiness lets it cache files built with the shared
# precompiled header.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: deps contract-deps configure build run test bench debug contract clean

deps:
	@missing=$$(for p in $(DEB_PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
		echo "installing:" $$missing; \
		SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
		$$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq --no-install-recommends $$missing; \
	fi

# The contract checks run on Node: Debian's nodejs and npm when either is missing, then the
# locked packages of tools/contract when they are not installed yet or the lock changed.
contract-deps:
	@if ! command -v node >/dev/null || ! command -v npm >/dev/null; then \
		SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
		$$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq --no-install-recommends nodejs npm; \
	fi
	@if [ ! -f tools/contract/node_modules/.package-lock.json ] || \
		[ tools/contract/package-lock.json -nt tools/contract/node_modules/.package-lock.json ]; then \
		cd tools/contract && npm ci --no-audit --no-fund --loglevel=error; fi

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WARNINGS_AS_ERRORS=$(WARNINGS_AS_ERRORS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j$(JOBS)

run: build
	@mkdir -p $(RUNTIME_DIR)
	@if [ -z "$$CORVANE_BOOTSTRAP_TOKEN" ]; then \
		CORVANE_BOOTSTRAP_TOKEN=$$(openssl rand -hex 24); export CORVANE_BOOTSTRAP_TOKEN; \
		echo "bootstrap token (generated for this run): $$CORVANE_BOOTSTRAP_TOKEN"; \
	fi; \
	CORVANE_RUNTIME_DIR=$${CORVANE_RUNTIME_DIR:-$(RUNTIME_DIR)} exec $(BUILD_DIR)/corvane_core

test: build contract-deps
	@cd $(BUILD_DIR) && ctest --output-on-failure -j$(JOBS)

# Full debug information and no optimisation, in a build folder of its own.
debug: deps
	@cmake -S . -B build-debug -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build build-debug -j$(JOBS)

bench: build
	@cmake --build $(BUILD_DIR) -j$(JOBS) --target benchmarks
	@for b in $(BUILD_DIR)/*_bench; do echo "== $$b"; $$b; done

# Rewrites the committed API contract from the operation table and the contract's shapes.
contract: configure
	@cmake --build $(BUILD_DIR) -j$(JOBS) --target corvane_contract
	@$(BUILD_DIR)/corvane_contract resources/openapi/openapi.yaml

clean:
	rm -rf $(BUILD_DIR)
