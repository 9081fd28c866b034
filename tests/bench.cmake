# The benchmark script's option handling, memory breakdown, vector summary
# and table, on small fixtures; the benchmark itself never runs here.
pellix_add_test(test_bench_script bench/test_bench_script.cpp)
