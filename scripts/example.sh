#!/usr/bin/env bash
# Runs the walk through the SDK against the local fakes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
node examples/walkthrough.js
