# Whether R's long double sums run in double precision here, as under
# valgrind, which does not emulate the x87 extended format.  Results that
# pass through sum() or mean() in this process may then differ in their last
# bits from those of worker processes that run outside valgrind.
long_double_is_double <- function() sum(c(1, 2^-60, -1)) == 0

# Results of other R processes (cluster workers) are identical to ours; only
# where our own long double sums are not extended do they agree to rounding.
# Then the last change of a converged iteration, a difference of two nearly
# equal directions, carries that rounding relative to its own small size
# (1e-16 against 1e-7), hence the tolerance.
expect_identical_across_processes <- function(object, expected) {
  if (long_double_is_double()) expect_equal(object, expected, tolerance = 1e-8)
  else expect_identical(object, expected)
}

# Skips a test that starts the OpenMP runtime's threads itself, under
# valgrind: the runtime keeps its pool alive to the end of the process, and
# memcheck reports the pool's thread-local storage as possibly lost, through
# the library's frame that started it.  (The fits themselves run one thread
# under valgrind; see si_threads().)
skip_under_valgrind <- function()
  skip_if(under_valgrind(), "threads started under valgrind")

under_valgrind <- function() grepl("vgpreload", Sys.getenv("LD_PRELOAD"), fixed = TRUE)
