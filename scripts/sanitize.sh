#!/usr/bin/env bash
# Builds the module and the C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs them: the C++ tests with LeakSanitizer on, then the Python tests that run the
# native code (or the pytest arguments given) against the sanitized module. The
# interpreter and numpy are not instrumented; leak reports are taken from the C++ tests,
# where every allocation is the project's own.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh >/dev/null
venv="${VIRO_VENV:-$PWD/.venv}"
asan_venv="$PWD/build/asan-venv"
export PATH="$venv/bin:$PATH"

# A separate environment with the dependencies but without the project installed, so
# that the sanitized build is the VIRO_Train every test (and every subprocess) imports.
if [ ! -x "$asan_venv/bin/python" ]; then
  python3 -m venv "$asan_venv"
fi
"$venv/bin/python" - <<'PY' > build/asan-requirements.txt
import tomllib
project = tomllib.load(open("pyproject.toml", "rb"))["project"]
print("\n".join(project["dependencies"] + project["optional-dependencies"]["test"]))
PY
"$asan_venv/bin/python" -m pip install -q -r build/asan-requirements.txt

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIRO_SANITIZE=ON \
  -DVIRO_BUILD_TESTS=ON -DPython_EXECUTABLE="$venv/bin/python" \
  -Dpybind11_DIR="$("$venv/bin/python" -m pybind11 --cmakedir)" >/dev/null
cmake --build build/asan

echo "== C++ tests under ASan, UBSan and LSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure

echo "== Python tests against the sanitized module"
runtime="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
# Without arguments: every test file that loads the module or its companion. The files
# left out test the cleaning service, the store, CSV import, the OPC UA follower, model
# files, score files and the docs, none of which runs the native code.
if [ $# -eq 0 ]; then
  set -- tests/python
  for python_only in data_as_text docs follow fuzz_bounds import_pinned model_files \
      plant_data_doc plant_exports score_csv service_answer service_bounds \
      service_cleaning service_fuzz service_load service_processes service_store \
      store_concurrency; do
    set -- "$@" --ignore "tests/python/test_$python_only.py"
  done
fi
LD_PRELOAD="$runtime" VIRO_SANITIZED=1 \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1 \
  PYTHONPATH="$PWD/build/asan/src/module:$PWD/python:$PWD/build/asan/python" \
  "$asan_venv/bin/python" -m pytest -p no:cacheprovider "$@"
