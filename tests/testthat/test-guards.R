# Guards that stop before any work: the exact engine's memory limit, and
# extreme but finite input that base R would report in its own words.

test_that("the exact engine's memory limit stops a fit before any work", {
  # Guards against the limit being checked only at the first engine call on
  # all rows: a large fit tuned on a subsample (where the kernel fits) for
  # half a minute first, and only then stopped.
  set.seed(1)
  n <- 2000
  x <- matrix(rnorm(n * 3), n)
  y <- drop(sin(x %*% c(1, 1, 0))) + 0.1 * rnorm(n)
  old <- options(sparseindex.exact_max_bytes = 1e7)  # 500 rows fit, 2000 do not
  on.exit(options(old), add = TRUE)
  ns <- asNamespace("sparseindex")
  suppressMessages(trace("engine_step", quote(stop("the engine was called")),
                         where = ns, print = FALSE))
  on.exit(suppressMessages(untrace("engine_step", where = ns)), add = TRUE)
  for (call in list(quote(sindex(x, y, engine = "exact", tune_rows = 500)),
                    quote(sindex(x, y, engine = "exact", h = 0.5, penalty = 0.2)),
                    quote(cv.sindex(x, y, engine = "exact"))))
    expect_error(eval(call), "exact engine needs", class = "sparseindex_error",
                 info = deparse(call))
})
