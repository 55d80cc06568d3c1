# The two commands: `make run` starts Kestrune, `make test` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: deps configure build run test tsan clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/install/kestrune

# How many tests run at once: twice the cores, since the tests that start the program spend most
# of their time waiting (outages, retries' pauses, IDLE), each on a loopback of its own.
TEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))

test: build
	@scripts/run-tests.sh $(BUILD) --output-on-failure -j $(TEST_JOBS) --timeout 900

# The thread-safety check: the threaded modules' test programs built with ThreadSanitizer in a
# second folder and run under it. Not part of `make test`: the instrumented build and the slowed
# tests would not fit CI's time on two cores.
TSAN_BUILD ?= build-tsan
TSAN_JOBS ?= $(JOBS)
TSAN_TESTS := unit_util unit_http integration_http unit_push unit_jobs integration_jobs unit_sync integration_sync unit_imap integration_imap unit_pgp
TSAN_CMAKE_FLAGS ?=

tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEZ_BUILD_TESTS=ON -DKEZ_BUILD_BENCH=OFF -DKEZ_TEST_TIMEOUT_SCALE=4 \
	  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" -DCMAKE_C_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" $(TSAN_CMAKE_FLAGS) >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(TSAN_JOBS) --target $(TSAN_TESTS)
	@cd $(TSAN_BUILD) && TSAN_OPTIONS="suppressions=$(CURDIR)/scripts/tsan.supp halt_on_error=0 exitcode=66 second_deadlock_stack=1 history_size=4" \
	  ctest --output-on-failure -j $(TSAN_JOBS) --timeout 2400 -R '^($(subst $(eval) ,|,$(TSAN_TESTS)))$$'

clean:
	rm -rf $(BUILD) $(TSAN_BUILD)
