# Starts, adaptive weights and the penalty choice with more predictors than
# observations.

ns <- asNamespace("sparseindex")

# Predictors with corr(x_i, x_j) = 0.3^|i - j| and four active variables.
wide_data <- function(seed, n, p, link, sd) {
  set.seed(seed)
  z <- matrix(rnorm(n * p), n, p)
  x <- z
  for (j in seq_len(p)[-1L]) x[, j] <- 0.3 * x[, j - 1L] + sqrt(0.91) * z[, j]
  colnames(x) <- paste0("x", seq_len(p))
  b0 <- c(3, 2, 1.5, 1, double(p - 4L)) / sqrt(16.25)
  u <- drop(x %*% b0)
  list(x = x, y = link(u) + sd * rnorm(n), b0 = b0)
}

wide_problem <- function(d) {
  xs <- matrix(scale(d$x), nrow(d$x))
  ns$new_problem(xs, (d$y - mean(d$y)) / sd(d$y), method = "plix", yscale = sd(d$y),
                 control = sindex_control())
}

test_that("with p >> n an even link gets the screened phd start, a monotone one the usual starts", {
  # Guards the start of a u^2 link at p >> n: the dense linear and phd
  # starts are nearly orthogonal to the truth there (phd's p x p matrix is
  # noise), and the linear one won the short runs, whose in-sample errors
  # every start drives to the noise; the default fit was then the constant
  # model.  The screened starts are compared by errors that charge for
  # their coefficients.
  cases <- list(list(link = function(u) u^2, sd = 0.5, want = "phd_screen"),
                list(link = function(u) u + u^3 / 6, sd = 0.5, want = NULL))
  for (cs in cases) {
    d <- wide_data(1, 120, 600, cs$link, cs$sd)
    prob <- wide_problem(d)
    cands <- ns$start_candidates(prob)
    cosine <- function(b) abs(sum(b * d$b0 * attr(scale(d$x), "scaled:scale"))) /
      sqrt(sum((d$b0 * attr(scale(d$x), "scaled:scale"))^2))
    chosen <- ns$wide_start(prob, cands)
    if (!is.null(cs$want)) {
      expect_lt(cosine(cands$linear), 0.5)
      expect_lt(cosine(cands$phd), 0.5)
      expect_named(chosen, cs$want)
      expect_gt(cosine(chosen[[1L]]), 0.8)
    } else {
      # A monotone link: the screened linear start predicts better than the
      # phd one, and the dense candidates are compared as usual.
      expect_named(chosen, setdiff(names(cands), c("linear_screen", "phd_screen")))
      expect_gt(cosine(cands$linear_screen), 0.8)
    }
  }
})

test_that("screened starts solve their least squares and eigenproblems on the screen", {
  set.seed(4)
  n <- 60; p <- 90
  x <- matrix(rnorm(n * p), n, p)
  xc <- sweep(x, 2L, colMeans(x))
  y <- x[, 7]^2 + 1.5 * x[, 7] + 0.3 * x[, 20] + 0.1 * rnorm(n)
  y <- y - mean(y)
  w <- rep(1, n)
  for (type in c("linear", "phd")) {
    b <- ns$screened_start(xc, y, w, type, k = 3L)
    keep <- which(b != 0)
    expect_length(keep, 3L)
    expect_true(7L %in% keep, info = type)
    xs <- xc[, keep]
    # Against lm() and the generalised eigenproblem solved another way.
    ref <- if (type == "linear") coef(lm(y ~ xs))[-1L] else {
      S <- crossprod(xs) / n
      M <- crossprod(xs * y, xs) / n
      e <- eigen(solve(S) %*% M)
      Re(e$vectors[, which.max(abs(Re(e$values)))])
    }
    expect_equal(abs(sum(b[keep] * ref)) / sqrt(sum(ref^2)), 1, tolerance = 1e-6,
                 info = type)
  }
})

test_that("one observation isolated on the index does not decide the penalty", {
  # Guards the choice on plain means of leave-one-out errors: an observation
  # at the end of the index, predicted by a line extrapolated over several
  # bandwidths, had an error of 34500 against a 95% quantile of 0.2 at a
  # sparse fit (cubic link, n = 150, p = 200), and the criterion took a fit
  # with 21 variables that happened to bring it in.
  set.seed(1)
  n <- 150
  base <- rexp(n) * 0.05
  err <- function(e2) list(cvm = mean(e2), e2 = e2)
  cv <- list(err(rep(1, n)),                     # the constant model
             err(replace(base, 1, 500)),         # the true support, one far point
             err(1.2 * base))                    # 21 variables
  nz <- c(0, 4, 21)
  prob <- list(x = matrix(0, n, 200), w = rep(1, n))
  means <- vapply(cv, `[[`, 0, "cvm")
  expect_identical(ns$choose_bic(means, nz, rep(TRUE, 3), n, 200), 3L)
  e <- ns$choice_errors(cv, prob)
  expect_identical(ns$choose_bic(e, nz, rep(TRUE, 3), n, 200), 2L)
  # The winsorised mean: errors above the 95% quantile counted at it.
  q <- sort(cv[[2]]$e2)[ceiling(0.95 * n)]
  expect_equal(e[2], mean(pmin(cv[[2]]$e2, q)))
  # A fit that interpolates stays out, and the constant model is unchanged.
  cv[[3]]$cvm <- Inf
  expect_identical(ns$choice_errors(cv, prob)[c(1, 3)], c(1, Inf))
  # With few candidates for the observations, the plain means.
  prob$x <- matrix(0, n, 10)
  expect_identical(ns$choice_errors(cv, prob), vapply(cv, `[[`, 0, "cvm"))
})

test_that("the default fit finds an even link's support with p > n", {
  # Guards the constant model (and dense paths) on u^2 with p > n, from a
  # linear start that an even link does not inform.
  d <- wide_data(2, 100, 200, function(u) u^2, 0.5)
  f <- sindex(d$x, d$y)
  expect_identical(unname(which(coef(f) != 0)), 1:4)
  expect_gt(abs(sum(coef(f) * d$b0)), 0.99)
})
