#!/usr/bin/env bash
# Sets up, builds and shows the agent's command line.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
./build/src/cli/durev-iziru --help
./build/src/cli/durev-iziru version
