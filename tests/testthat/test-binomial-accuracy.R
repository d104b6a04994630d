# Binary fits on real data where the classes are (nearly) separated along
# the index.

strat_folds <- function(y, K) {
  f <- integer(length(y))
  for (cl in unique(y)) {
    i <- which(y == cl)
    f[i] <- sample(rep_len(seq_len(K), length(i)))
  }
  f
}

test_that("nearly separated classes give a fitted index, not the constant model", {
  # Guards two faults that returned the constant model on a strong signal.
  # mtcars: the path chose three variables, and the final reweighting
  # rounds zeroed them, because the working weights of a nearly separated
  # fit collapse with its zeroing level.  crabs (training rows of a
  # stratified fold): every fit of the path had lost the separating
  # contrast of the body measures and predicted worse than the constant.
  crabs <- MASS::crabs
  set.seed(1)
  out <- strat_folds(crabs$sp, 5L) == 1L
  cases <- list(
    mtcars = list(f = am ~ ., data = mtcars),
    crabs = list(f = sp ~ sex + FL + RW + CL + CW + BD, data = crabs[!out, ]))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    fit <- suppressWarnings(sindex(cs$f, cs$data, family = "binomial"))
    expect_false(fit$zero, label = nm)
    expect_true(all(is.finite(fitted(fit))), label = nm)
    # The deviance explained, against the intercept-only glm().
    null <- deviance(glm(update(cs$f, . ~ 1), binomial, cs$data))
    expect_equal(fit$null.deviance, null, tolerance = 1e-8, label = nm)
    expect_lt(deviance(fit), 0.25 * null, label = nm)
  }
  # The held-out crabs are classified as well as glm() on all five
  # measures does it (glm separates them; probabilities at the bound).
  fit <- suppressWarnings(sindex(cases$crabs$f, cases$crabs$data, family = "binomial"))
  pr <- predict(fit, crabs[out, ], type = "response")
  expect_lte(mean((pr > 0.5) != (crabs$sp[out] == "O")), 0.05)
})
