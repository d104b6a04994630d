# Index estimation: the normal equations, the three alternating single-index
# estimators (whole iterations and half-steps) and the local lasso gradients.

# ---- Calls through .C, returning the outputs by name ----------------------

cal_ne <- function(y, X, W, a, b, G0 = NULL, c0 = NULL) {
  X <- as.matrix(X); n <- nrow(X); p <- ncol(X)
  if (is.null(G0)) G0 <- double(p * p)
  if (is.null(c0)) c0 <- double(p)
  r <- si_call("cal_xwx_xwy", n, p, as.double(y), X, as.double(W), as.double(a),
               as.double(b), as.double(G0), as.double(c0), NAOK = TRUE)
  list(G = matrix(r[[8]], p, p), c = r[[9]])
}

# One whole iteration of an estimator; `level` is tau (plix) or lambda
# (sMAVE), absent for sim.
iterate <- function(form, y, X, h, beta, selfweight = 1L, level = NULL) {
  X <- as.matrix(X); n <- nrow(X); p <- ncol(X)
  name <- paste0(form, "_update")
  args <- list(name, n, p, as.double(y), X, as.double(h))
  if (!is.null(level)) args <- c(args, list(as.double(level)))
  args <- c(args, list(as.double(beta), as.integer(selfweight), double(n), double(n),
                       double(p), NAOK = TRUE))
  r <- do.call(si_call, args)
  k <- length(r)
  list(a = r[[k - 2]], b = r[[k - 1]], beta = r[[k]])
}

# The scaled local weights the whole iterations build, from the library's
# own kernel and column scaling.
scaled_weights <- function(u, h, selfweight = 1L) {
  n <- length(u)
  W <- si_call("uniweight", n, as.double(u), as.double(h), as.integer(selfweight),
               double(n * n))[[5]]
  matrix(si_call("colScale", n, n, W, 1)[[3]], n, n)
}

# Half-steps: link ("sim" or "plix", the latter at level lambda), then index
# ("sim", "plix" at tau, "sMAVE" at lambda).
link_step <- function(form, y, u, W, lambda = NULL) {
  n <- length(u)
  args <- list(paste0(form, "_beta2ab"), n, -1L, as.double(y), as.double(u), as.double(W))
  if (!is.null(lambda)) args <- c(args, list(as.double(lambda)))
  r <- do.call(si_call, c(args, list(double(n), double(n), NAOK = TRUE)))
  k <- length(r)
  list(a = r[[k - 1]], b = r[[k]])
}
index_step <- function(form, y, X, W, a, b, level = NULL) {
  X <- as.matrix(X); n <- nrow(X); p <- ncol(X)
  args <- list(paste0(form, "_ab2beta"), n, p, as.double(y), X, as.double(W))
  if (!is.null(level)) args <- c(args, list(as.double(level)))
  r <- do.call(si_call, c(args, list(as.double(a), as.double(b), double(p), NAOK = TRUE)))
  r[[length(r)]]
}

opg <- function(y, X, h, lambda) {
  n <- nrow(X); p <- ncol(X)
  matrix(si_call("OPGlasso", n, p, as.double(y), X, as.double(h), as.double(lambda),
                 double(p * n))[[7]], p, n)
}

unit <- function(v) v / sqrt(sum(v^2))
abs_cos <- function(u, v) abs(sum(u * v)) / sqrt(sum(u^2) * sum(v^2))

# A single-index model with three active and seven inactive predictors.
single_index_data <- function(n = 300, seed = 20240611) {
  set.seed(seed)
  p <- 10
  beta0 <- unit(c(3, -2, 1.5, rep(0, p - 3)))
  X <- matrix(rnorm(n * p), n, p)
  u <- drop(X %*% beta0)
  y <- sin(u) + u + 0.1 * rnorm(n)
  list(X = X, y = y, beta0 = beta0, zero = 4:p)
}

# ---- Tests ---------------------------------------------------------------

test_that("the index routines are found by name", {
  expect_exported(si_exported_names$index)
})

test_that("cal_xwx_xwy reads column j of W as the fit centred at j", {
  X <- c(0, 2); y <- c(1, 3); a <- c(1, 3)
  W <- matrix(c(1, 0.25, 0.75, 1), 2, 2)   # W(1, 0) = 0.25, W(0, 1) = 0.75
  r <- cal_ne(y, X, W, a, b = c(1, 2))
  expect_identical(r$G, matrix(13))
  expect_identical(r$c, 7)
  r <- cal_ne(y, X, t(W), a, b = c(1, 2))  # the transposed reading
  expect_identical(c(r$G, r$c), c(7, 5))
  # Equal weights and unit slopes: the lines fit both responses exactly.
  r <- cal_ne(y, X, matrix(0.5, 2, 2), a, b = c(1, 1))
  expect_identical(c(r$G, r$c), c(4, 4))
})

# The double sum over all fits j and observations i, one matrix product per
# fit, with non-finite slopes read as 0 and the diagonal of W left out (it
# weighs a zero difference).
brute_ne <- function(y, X, W, a, b) {
  n <- nrow(X); p <- ncol(X)
  bb <- ifelse(is.finite(b), b, 0)
  G <- matrix(0, p, p); cv <- double(p)
  for (j in seq_len(n)) {
    D <- sweep(X, 2, X[j, ])[-j, , drop = FALSE]   # rows X_i - X_j, i != j
    w <- W[-j, j]
    G <- G + crossprod(D, (w * bb[j]^2) * D)
    cv <- cv + drop(crossprod(D, w * bb[j] * (y[-j] - a[j])))
  }
  list(G = G, c = cv)
}

test_that("cal_xwx_xwy equals the double sum over all fits and observations", {
  # Several tiles of pairs, a row length that is not a multiple of the
  # vector blocks, and predictors far from 0 (differences of 1 on a level of
  # 1e4 lose every digit if products of raw values are taken).
  cases <- list(list(n = 23, p = 4, offset = 0), list(n = 150, p = 6, offset = 1e4),
                list(n = 70, p = 1, offset = -3e3))
  for (cs in cases) {
    set.seed(5)
    n <- cs$n; p <- cs$p
    X <- matrix(rnorm(n * p), n, p) + cs$offset; y <- rnorm(n); a <- rnorm(n); b <- rnorm(n)
    X[9, ] <- X[2, ]                          # a pair of identical rows
    b[c(3, 11, 17)] <- c(NaN, Inf, -Inf)
    W <- matrix(runif(n * n), n, n)           # not symmetric
    ref <- brute_ne(y, X, W, a, b)
    r <- cal_ne(y, X, W, a, b, G0 = rep(7, p * p), c0 = rep(7, p))
    info <- paste("n =", n, "offset =", cs$offset)
    expect_equal(r$G, ref$G, tolerance = 1e-12, info = info)
    expect_equal(r$c, ref$c, tolerance = 1e-12, info = info)
    expect_identical(r$G, t(r$G), info = info)
  }
})

test_that("cal_xwx_xwy passes non-finite data on as the pairwise sums do", {
  set.seed(8)
  n <- 90; p <- 3
  X <- matrix(rnorm(n * p), n, p); y <- rnorm(n); a <- rnorm(n); b <- rnorm(n)
  W <- matrix(runif(n * n), n, n)
  cases <- list(
    predictor = function(d) { d$X[40, 2] <- NaN; d },
    infinite_predictor = function(d) { d$X[70, 3] <- Inf; d },
    response = function(d) { d$y[5] <- -Inf; d },
    weight = function(d) { d$W[12, 80] <- NaN; d },
    # the diagonal weighs a zero difference and is not read
    diagonal = function(d) { d$W[33, 33] <- NaN; d },
    flat_fit_intercept = function(d) { d$b[7] <- NaN; d$a[7] <- NaN; d }
  )
  for (nm in names(cases)) {
    d <- cases[[nm]](list(X = X, y = y, a = a, b = b, W = W))
    r <- cal_ne(d$y, d$X, d$W, d$a, d$b)
    ref <- brute_ne(d$y, d$X, d$W, d$a, d$b)
    expect_identical(is.na(r$G), is.na(ref$G), info = nm)
    expect_identical(is.na(r$c), is.na(ref$c), info = nm)
    expect_equal(r$G[!is.na(ref$G)], ref$G[!is.na(ref$G)], tolerance = 1e-12, info = nm)
    expect_equal(r$c[!is.na(ref$c)], ref$c[!is.na(ref$c)], tolerance = 1e-12, info = nm)
  }
  # A NaN intercept reaches c through every pair, also through flat fits.
  a2 <- a; a2[3] <- NaN; b2 <- b; b2[3] <- 0
  expect_true(all(is.nan(cal_ne(y, X, W, a2, b2)$c)))
})

test_that("cal_xwx_xwy gives zeros without pairs or slopes, and takes p = 0", {
  X <- matrix(c(1, 2, 3, 5, 8, 13), 3, 2); y <- c(1, 2, 4); a <- c(0.5, 1, 2)
  W <- matrix(0.5, 3, 3)
  cases <- list(
    list(n = 0L, b = double(0)),
    list(n = 1L, b = 2),
    list(n = 3L, b = c(0, NaN, -Inf))
  )
  for (cs in cases) {
    k <- seq_len(cs$n)
    r <- cal_ne(y[k], X[k, , drop = FALSE], W[k, k], a[k], cs$b, rep(7, 4), rep(7, 2))
    expect_identical(c(r$G, r$c), double(6), info = paste("n =", cs$n))
  }
  # No predictor: nothing is handed to BLAS, nothing is written.
  r <- si_call("cal_xwx_xwy", 3L, 0L, y, double(0), W, a, c(1, 2, 3), double(0), double(0))
  expect_identical(r[[9]], double(0))
})

test_that("sim_update on two points fits both local lines exactly", {
  X <- c(0, 2); y <- c(1, 5)
  r <- iterate("sim", y, X, h = 1, beta = 0.5)
  expect_equal(r$a, c(1, 5), tolerance = 1e-14)
  expect_equal(r$b, c(4, 4), tolerance = 1e-14)
  expect_equal(r$beta, 0.5, tolerance = 1e-14)
  for (cs in list(c(h = 0.3, beta = -0.2), c(h = 5, beta = 3), c(h = 2, beta = 1e-3))) {
    r <- iterate("sim", y, X, h = cs[["h"]], beta = cs[["beta"]])
    info <- toString(cs)
    expect_equal(r$a, c(1, 5), tolerance = 1e-12, info = info)
    expect_equal(r$b, rep(2 / cs[["beta"]], 2), tolerance = 1e-12, info = info)
    expect_equal(r$beta, cs[["beta"]], tolerance = 1e-12, info = info)
  }
  # Without self-weight every fit has one point: no slope, no direction.
  r <- iterate("sim", y, X, h = 1, beta = 0.5, selfweight = 0L)
  expect_false(any(is.finite(r$b)))
  expect_false(is.finite(r$beta))
})

test_that("sim_update without spread gives a non-finite direction", {
  X <- matrix(c(0, 1, 3, 2, -1, 4), 3, 2); y <- c(1, 2, 6)
  r <- iterate("sim", y, X, h = 1, beta = c(0, 0))      # u = 0 everywhere
  expect_false(any(is.finite(r$b)))
  expect_equal(r$a, rep(3, 3), tolerance = 1e-15)       # the column-weighted mean of y
  expect_false(any(is.finite(r$beta)))
  r <- iterate("sim", 4, matrix(c(1, 2), 1, 2), h = 1, beta = c(1, 1))
  expect_identical(r$a, 4)
  expect_false(is.finite(r$b))
  expect_false(any(is.finite(r$beta)))
  r <- iterate("sim", double(0), matrix(0, 0, 2), h = 1, beta = c(1, 1))   # n = 0
  expect_false(any(is.finite(r$beta)))
})

test_that("the penalised forms stop at a zero direction", {
  X <- matrix(c(0, 1, 3, 2, -1, 4, 2, 2, 0), 3, 3); y <- c(1, 2, 6)
  for (cs in list(list(form = "plix", level = 0.5), list(form = "sMAVE", level = 0),
                  list(form = "sMAVE", level = 2))) {
    r <- iterate(cs$form, y, X, h = 1, beta = double(3), level = cs$level)
    expect_identical(r$beta, double(3), info = cs$form)
  }
  r <- iterate("plix", y, X, h = 1, beta = double(3), level = 0.5)
  expect_identical(r$b, double(3))                      # flat lines at the weighted means
  expect_equal(r$a, rep(3, 3), tolerance = 1e-15)
  # One observation, or none: no pair, zero direction.
  for (n in 0:1) {
    k <- seq_len(n)
    expect_identical(iterate("sMAVE", y[k], X[k, , drop = FALSE], 1, c(1, 2, 3), level = 0.1)$beta,
                     double(3), info = n)
    expect_identical(iterate("plix", y[k], X[k, , drop = FALSE], 1, c(1, 2, 3), level = 0.1)$beta,
                     double(3), info = n)
  }
  # A large tau flattens every local line; a large lambda zeroes the lasso.
  set.seed(8)
  X <- matrix(rnorm(60), 20, 3); y <- drop(X %*% c(1, -1, 0.5)) + rnorm(20, sd = 0.1)
  r <- iterate("plix", y, X, h = 1, beta = c(1, -1, 0.5), level = 1e6)
  expect_identical(r$b, double(20))
  expect_identical(r$beta, double(3))
  r <- iterate("sMAVE", y, X, h = 1, beta = c(1, -1, 0.5), level = 1e6)
  expect_true(all(is.finite(r$b)) && all(r$b != 0))
  expect_identical(r$beta, double(3))
})

test_that("whole iterations without predictors reach no BLAS routine", {
  # With p = 0, u = X beta is 0 and there is no direction to write; BLAS
  # would reject the empty matrix with an error.
  y <- c(1, 2, 4)
  for (cs in list(list(form = "sim"), list(form = "plix", level = 0.1),
                  list(form = "sMAVE", level = 0.1))) {
    r <- iterate(cs$form, y, matrix(0, 3, 0), h = 1, beta = double(0), level = cs$level)
    expect_identical(r$beta, double(0), info = cs$form)
    expect_equal(r$a, rep(7 / 3, 3), tolerance = 1e-15, info = cs$form)
  }
  expect_identical(si_call("OPGlasso", 3L, 0L, y, double(0), 1, 0, double(0))[[7]], double(0))
})

test_that("negative levels reach the lasso as they are", {
  set.seed(8)
  X <- matrix(rnorm(60), 20, 3); y <- drop(X %*% c(1, -1, 0.5)) + rnorm(20, sd = 0.1)
  beta <- c(1, -1, 0.5)
  # The lasso has no solution below level 0 and says so with NaN.
  expect_true(all(is.nan(iterate("sMAVE", y, X, 1, beta, level = -1)$beta)))
  u <- drop(X %*% beta); W <- scaled_weights(u, 1)
  ab <- link_step("sim", y, u, W)
  expect_true(all(is.nan(index_step("plix", y, X, W, ab$a, ab$b, level = -1))))
  # In the whole penalised iteration a negative tau first zeroes every
  # local line, and flat lines give the zero direction.
  r <- iterate("plix", y, X, 1, beta, level = -1)
  expect_identical(c(r$a, r$b, r$beta), double(43))
})

test_that("plix_ab2beta runs the lasso only when the slopes sum above 2^-52", {
  X <- c(0, 2); y <- c(1, 3); a <- c(1, 3); W <- matrix(0.5, 2, 2)
  expect_identical(index_step("plix", y, X, W, a, b = rep(2^-53, 2), level = 0), 0)
  expect_identical(index_step("plix", y, X, W, a, b = rep(2^-52, 2), level = 0), 2^52)
  # A NaN slope makes the sum NaN, which fails the test as well.
  expect_identical(index_step("plix", y, X, W, a, b = c(1, NaN), level = 0), 0)
})

test_that("half-steps given the scaled weights reproduce each whole iteration exactly", {
  # Integer predictors and a dyadic direction: u = X beta is exact in any
  # order of summation, so R can form it.
  set.seed(13)
  n <- 40; p <- 5
  X <- matrix(sample(-6:6, n * p, replace = TRUE), n, p) * 1.0
  beta <- c(3, -2, 1, 0, 0.5) / 8
  u <- drop(X %*% beta)
  y <- sin(u) + 0.2 * u^2 + rnorm(n, sd = 0.1)
  h <- 0.7
  for (sw in c(1L, 0L)) {
    W <- scaled_weights(u, h, sw)
    info <- paste("selfweight", sw)
    whole <- iterate("sim", y, X, h, beta, sw)
    ab <- link_step("sim", y, u, W)
    expect_identical(ab$a, whole$a, info = info)
    expect_identical(ab$b, whole$b, info = info)
    expect_identical(index_step("sim", y, X, W, ab$a, ab$b), whole$beta, info = info)

    whole <- iterate("sMAVE", y, X, h, beta, sw, level = 0.05)
    expect_identical(c(ab$a, ab$b), c(whole$a, whole$b), info = info)
    expect_identical(index_step("sMAVE", y, X, W, ab$a, ab$b, level = 0.05), whole$beta, info = info)

    tau <- 0.01
    whole <- iterate("plix", y, X, h, beta, sw, level = tau)
    ab <- link_step("plix", y, u, W, lambda = tau * sum(abs(beta)))
    expect_identical(ab$a, whole$a, info = info)
    expect_identical(ab$b, whole$b, info = info)
    expect_identical(index_step("plix", y, X, W, ab$a, ab$b, level = tau), whole$beta, info = info)
    expect_true(any(whole$beta != 0), info = info)
  }
})

test_that("at level zero the penalised forms give the least-squares direction", {
  set.seed(21)
  n <- 60; p <- 4
  X <- matrix(rnorm(n * p), n, p); beta <- c(1, 0.5, -0.5, 0.2)
  y <- drop(X %*% beta)^2 / 4 + drop(X %*% beta) + rnorm(n, sd = 0.1)
  ls <- iterate("sim", y, X, 0.8, beta)$beta
  expect_equal(iterate("sMAVE", y, X, 0.8, beta, level = 0)$beta, ls, tolerance = 1e-10)
  expect_equal(iterate("plix", y, X, 0.8, beta, level = 0)$beta, ls, tolerance = 1e-10)
})

test_that("OPGlasso fits a line through the other points of a line", {
  X <- matrix(c(0, 1, 2)); y <- c(0, 1, 2)
  for (h in c(1, 3)) expect_equal(opg(y, X, h, 0), matrix(1, 1, 3), tolerance = 1e-13, info = h)
  # Column i does not depend on y_i; a large level gives zero columns.
  set.seed(4)
  X <- matrix(rnorm(40), 20, 2); y <- rnorm(20)
  y2 <- y; y2[7] <- 100
  B <- opg(y, X, 1, 0.01); B2 <- opg(y2, X, 1, 0.01)
  expect_identical(B[, 7], B2[, 7])
  expect_false(identical(B[, 8], B2[, 8]))
  expect_identical(opg(y, X, 1, 1e6), matrix(0, 2, 20))
  # n = 0 leaves B as it was.
  expect_identical(si_call("OPGlasso", 0L, 2L, double(0), matrix(0, 0, 2), 1, 0, 5)[[7]], 5)
})

# ---- Recovery of a known direction --------------------------------------

test_that("sim_update iterations recover the single-index direction", {
  d <- single_index_data()
  beta <- unit(rep(1, 10))                              # |cosine| 0.2 with the truth
  for (it in 1:8) beta <- unit(iterate("sim", d$y, d$X, h = 0.5, beta)$beta)
  expect_gt(abs_cos(beta, d$beta0), 0.99)
})

test_that("the sparse iterations recover the direction and drop the inactive predictors", {
  d <- single_index_data()
  for (cs in list(list(form = "plix", level = 0.05), list(form = "sMAVE", level = 20))) {
    beta <- unit(rep(1, 10))
    for (it in 1:8)
      beta <- unit(iterate(cs$form, d$y, d$X, h = 0.5, beta, level = cs$level)$beta)
    expect_gt(abs_cos(beta, d$beta0), 0.99)
    expect_identical(beta[d$zero], double(length(d$zero)))
    expect_true(all(beta[-d$zero] != 0), info = cs$form)
  }
})

test_that("the leading eigenvector of the OPGlasso gradients recovers the direction", {
  d <- single_index_data()
  B <- opg(d$y, d$X, h = 2, lambda = 0.1)
  v <- eigen(tcrossprod(B), symmetric = TRUE)$vectors[, 1]
  expect_gt(abs_cos(v, d$beta0), 0.99)
  # Every local fit drops every inactive predictor and keeps the active ones.
  expect_identical(B[d$zero, ], matrix(0, length(d$zero), ncol(B)))
  expect_true(all(rowMeans(B[-d$zero, ] != 0) > 0.9))
})
