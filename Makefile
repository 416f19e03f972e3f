# Two commands do all set-up on a fresh machine:
#   make run   installs what is missing, builds, starts the workbench
#   make test  installs what is missing, builds, runs every test
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_ARGS ?=
CTEST_JOBS ?= 2

CMAKE_CONFIGURE = cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	-DCMAKE_CXX_COMPILER_LAUNCHER=ccache $(CMAKE_ARGS)

.PHONY: all deps deps-window deps-bench deps-browser configure build test test-frontend run bench sanitize clean frontend

all: build

deps:
	@scripts/install-deps.sh

deps-window:
	@scripts/install-deps.sh --window

deps-bench:
	@scripts/install-deps.sh --bench

deps-browser:
	@scripts/install-deps.sh --browser

configure:
	@$(CMAKE_CONFIGURE) > $(BUILD_DIR).configure.log 2>&1 || (cat $(BUILD_DIR).configure.log; exit 1)

build: configure
	cmake --build $(BUILD_DIR)

# The web front end: npm ci when node_modules is missing or older than the lock file, and a build when
# dist is missing or older than any source.
FRONTEND_SRC := $(shell find frontend/src frontend/index.html frontend/vite.config.ts frontend/tsconfig.json \
	frontend/package.json -type f 2>/dev/null)

frontend/node_modules/.package-lock.json: frontend/package-lock.json
	cd frontend && npm ci --no-audit --no-fund
	@touch $@

frontend/dist/index.html: frontend/node_modules/.package-lock.json $(FRONTEND_SRC)
	cd frontend && npm run build

frontend: frontend/dist/index.html

test-frontend: frontend/node_modules/.package-lock.json
	cd frontend && npm test

test: deps deps-browser build test-frontend frontend
	scripts/check-layers.sh
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(CTEST_JOBS)
	node frontend/e2e/dashboard.mjs $(BUILD_DIR)/backend/apps/orvex-server
	node frontend/e2e/market_settings.mjs $(BUILD_DIR)/backend/apps/orvex-server
	node frontend/e2e/strategy_backtest.mjs $(BUILD_DIR)/backend/apps/orvex-server
	node frontend/e2e/token.mjs $(BUILD_DIR)/backend/apps/orvex-server
	node frontend/e2e/derivatives.mjs $(BUILD_DIR)/backend/apps/orvex-server
	node frontend/e2e/search.mjs $(BUILD_DIR)/backend/apps/orvex-server
	node frontend/e2e/assistant.mjs $(BUILD_DIR)/backend/apps/orvex-server
	node frontend/e2e/scanner.mjs $(BUILD_DIR)/backend/apps/orvex-server

run: deps-window configure frontend
	cmake --build $(BUILD_DIR) --target orvex
	$(BUILD_DIR)/backend/apps/orvex

bench: deps deps-bench build
	scripts/run-benchmarks.sh $(BUILD_DIR)

# The tests under AddressSanitizer and UBSan, in their own build directory.
sanitize: deps
	$(MAKE) test BUILD_DIR=build-asan BUILD_TYPE=Debug CMAKE_ARGS="-DORVEX_SANITIZE=ON -DORVEX_BUILD_BENCH=OFF"

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR).configure.log frontend/dist
