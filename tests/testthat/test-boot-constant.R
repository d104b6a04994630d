# Regression: the replicates of a bootstrap were started from the fitted
# direction, and a constant-model fit (zero direction) has none to give:
# every replicate failed with "`init` must not be all zero", for both
# families.  Its replicates now pick their start as the fit did; at the
# fit's penalty they are constant models too, and the bootstrap reports a
# zero direction selected by no replicate, with the link at the replicates'
# share of events or mean.

test_that("a bootstrap of a constant-model fit gives zero directions, not failures", {
  set.seed(3)
  n <- 120
  x <- matrix(rnorm(n * 3), n)
  cases <- list(gaussian = rnorm(n), binomial = rbinom(n, 1, 0.4))
  for (fam in names(cases)) {
    y <- cases[[fam]]
    fit <- suppressMessages(sindex(x, y, penalty = 1, family = fam))
    expect_true(fit$zero, info = fam)
    b <- sindex_boot(fit, R = 4)
    expect_identical(b$status, rep("ok", 4), info = fam)
    expect_true(all(b$coefficients == 0) && !any(b$selected), info = fam)
    expect_true(all(confint(b) == 0), info = fam)
    # Each replicate's link is its own constant: the mean (share of events)
    # of its resample.
    means <- vapply(1:4, function(r) mean(y[sparseindex:::boot_rows(b, r)]), 0)
    expect_equal(b$link$replicates[, 1], means, tolerance = 1e-10, info = fam)
  }
})
