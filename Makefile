.PHONY: demo check test lint wheel sdist bench fuzz stress clean

export PATH := $(CURDIR)/.venv/bin:$(PATH)

# Build the module and stage a generated checkpoint into a fresh store;
# installs only what that needs (no test tools).
demo:
	scripts/bootstrap.sh demo
	.venv/bin/python -m pip install --no-build-isolation -q .
	.venv/bin/python scripts/demo.py

# The fast inner loop: incremental module build, native tests without
# sanitizers, pytest on CPython 3.10; quiet unless a step fails. Arguments
# for pytest in ARGS, a ctest name filter in NATIVE (none when ARGS is set).
check:
	NATIVE="$(NATIVE)" scripts/check.sh $(ARGS)

# ruff on the Python files, clang-format's check of the C++.
lint:
	scripts/lint.sh

# The whole suite that CI runs: lint, wheels, pytest, cross builds, sanitizers.
test:
	scripts/test.sh

# manylinux_2_17 wheels for CPython 3.10 to 3.13 in dist/, repaired by auditwheel.
wheel:
	scripts/wheel.sh

# The source distribution in dist/.
sdist:
	scripts/bootstrap.sh
	.venv/bin/python -m build --sdist --no-isolation --outdir dist .

bench:
	scripts/bootstrap.sh
	.venv/bin/python -m pip install --no-build-isolation -q .
	.venv/bin/python bench/run_all.py

# The long fuzz run: 30 minutes per target.
fuzz:
	scripts/fuzz.sh 1800

stress:
	scripts/bootstrap.sh
	.venv/bin/python -m pip install --no-build-isolation -q .
	.venv/bin/python scripts/stress.py --seconds 120

clean:
	rm -rf build dist
