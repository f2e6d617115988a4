.PHONY: demo check test wheel sdist bench fuzz stress clean

export PATH := $(CURDIR)/.venv/bin:$(PATH)

# Build the module and stage a generated checkpoint into a fresh store;
# installs only what that needs (no test tools).
demo:
	scripts/bootstrap.sh demo
	.venv/bin/python -m pip install --no-build-isolation -q .
	.venv/bin/python scripts/demo.py

# The fast inner loop: incremental module build, native tests without
# sanitizers, pytest on CPython 3.10. Arguments for pytest in ARGS.
check:
	scripts/check.sh $(ARGS)

# The whole suite that CI runs: wheels, pytest, cross builds, sanitizers.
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
