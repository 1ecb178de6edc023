#!/bin/sh
# The end-to-end kill and load cases with their full counts: 20 kills at random moments of the
# text stages, 20 during the asset generation and the exports, 200 open pipeline and task
# streams with 1,000 API reads a second for 60 s while three productions run, the engine
# restart in the middle of a model run, and the main road with the program's own CPU time per
# stage. Run from the repository (or give the build folder as $1); the figures are printed.
set -e
BUILD=${1:-build}
E2E_KILLS=${E2E_KILLS:-20} E2E_STREAMS=${E2E_STREAMS:-200} E2E_RATE=${E2E_RATE:-1000} \
E2E_LOAD_SECONDS=${E2E_LOAD_SECONDS:-60} \
  "$BUILD/orvane_tests" \
  --gtest_filter='E2eKill.*:KillProduction.*:E2eLoad.*:Faults.EngineRestartsWhileTheModelRuns:MainRoad.*' 2>&1 |
  grep -E '^\[ +(RUN|OK|FAILED|SKIPPED) +\]|\[timing\]|\[load\]|\[kill\]|\[restart\]|Failure|Expected|actual|Which is'
