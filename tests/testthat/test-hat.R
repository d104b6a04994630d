# The smoother's operators through the engines' kernel sums (R/hat.R): the
# exact engine's sums against a brute-force n x m form, and the joint
# leave-one-out errors against their definition written out with the n x n
# hat matrix, on a table of cases for both engines.

ns <- asNamespace("sparseindex")
old_hat_options <- options(sparseindex.threads = 2L)

test_that("the exact engine's kernel sums are the sums written out", {
  set.seed(3)
  u <- c(rnorm(60), 9)                    # one source far from the rest
  q <- cbind(runif(61), rnorm(61), rnorm(61))
  t <- c(sort(runif(20, -3, 3)), 9.5, 40) # a target where every term underflows
  kmax <- c(2L, 1L, 0L)
  h <- 0.4
  D <- outer(u, t, "-")
  K <- exp(-0.5 / h^2 * D^2)
  want <- NULL
  for (s in 1:3) for (k in 0:kmax[s]) want <- cbind(want, colSums(q[, s] * K * D^k))
  got <- ns$kernel_sums(u, q, kmax, t, h, engine = "exact")
  expect_equal(got, want, tolerance = 1e-13)
  fast <- ns$kernel_sums(u, q, kmax, t, h, engine = "fast")
  expect_equal(fast, want, tolerance = 1e-10)
  # Leaving out: the diagonal term dropped.
  Kl <- exp(-0.5 / h^2 * outer(u, u, "-")^2)
  diag(Kl) <- 0
  expect_equal(ns$kernel_sums(u, q[, 2], 0L, u, h, leave_out = TRUE)[, 1],
               colSums(q[, 2] * Kl), tolerance = 1e-13)
  expect_identical(dim(ns$kernel_sums(u[0], q[0, ], kmax, t, h)), c(length(t), 6L))
  # A target that is not a number gets NA sums (the vectorised exponential
  # takes no NaN).
  expect_true(all(is.na(ns$kernel_sums(u, q, kmax, c(0, NA, Inf), h)[2:3, ])))
})

# The joint leave-one-out errors by their definition: the n x n smoother L
# of the local lines, Z = g'(u) x P on the support, H = L + Q Q' W (I - L)
# (Q a W-orthonormal basis of (I - L) Z), e_i = r_i / (1 - M_ii / (1 - L_ii))
# with r_i the link's leave-one-out error.
joint_by_definition <- function(prob, beta) {
  pos <- prob$w > 0
  x <- prob$x[pos, , drop = FALSE]; y <- prob$y[pos]; w <- prob$w[pos]
  n <- length(y)
  u <- drop(x %*% beta)
  L <- matrix(0, n, n)
  slope <- double(n)
  for (j in seq_len(n)) {
    k <- w * exp(-0.5 * (u - u[j])^2 / prob$h^2)
    fit <- lm.wfit(cbind(1, u - u[j]), diag(n), k)
    L[j, ] <- fit$coefficients[1, ]           # the level at u_j, as weights
    slope[j] <- sum(fit$coefficients[2, ] * y)
  }
  S <- beta != 0
  bS <- beta[S]
  Z <- (x[, S, drop = FALSE] %*% (diag(sum(S)) - tcrossprod(bS) / sum(bS^2))) * slope
  A <- (diag(n) - L) %*% Z
  Q <- qr.Q(qr(A * sqrt(w), tol = 1e-7))[, seq_len(qr(A * sqrt(w), tol = 1e-7)$rank),
                                           drop = FALSE] / sqrt(w)
  M <- diag(Q %*% (t(Q * w) %*% (diag(n) - L)))
  link <- ns$loo_error(prob, beta)$e2[pos]
  m <- M / (1 - diag(L))
  e2 <- rep(NA_real_, nrow(prob$x))
  e2[pos] <- link / (1 - m)^2
  e2
}

test_that("the joint leave-one-out errors match their definition on both engines", {
  set.seed(11)
  n <- 80; p <- 5
  X0 <- matrix(rnorm(n * p), n, p)
  X_ties <- X0
  X_ties[, 1] <- round(X_ties[, 1])       # ties on the index's leading variable
  X_iso <- X0
  X_iso[1, ] <- 4                         # one observation isolated on the index
  b <- c(2, 1, 0, -1, 0) / sqrt(6)
  w_rand <- runif(n, 0.2, 3)
  w_rand[c(5, 40)] <- 0
  cases <- expand.grid(data = c("plain", "ties", "isolated"),
                       weights = c("unit", "random"), engine = c("exact", "fast"),
                       h = c(0.25, 0.6), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    X <- switch(cs$data, plain = X0, ties = X_ties, isolated = X_iso)
    X <- scale(X)
    y <- drop(scale(sin(X %*% b) + rnorm(n, sd = 0.3)))
    w <- if (cs$weights == "unit") rep(1, n) else w_rand
    prob <- ns$new_problem(X, y, w = w, h = cs$h, method = "plix", engine = cs$engine)
    got <- ns$joint_loo(prob, b)
    info <- paste(names(cs), cs, collapse = ", ")
    expect_equal(got$e2, joint_by_definition(prob, b), tolerance = 1e-10, info = info)
    expect_true(is.finite(got$cvm), info = info)
  }
})

test_that("an observation far out on the index keeps the joint errors", {
  # A local fit without spread (its neighbours beyond 8.5 h, below the
  # accuracy of the sums, or beyond the fast engine's cut-off of 10 h) made
  # the whole criterion fall back to the link's errors, which do not charge
  # for the direction's fit; and with the fast engine, which gives the link
  # no leave-one-out prediction there, the mean was infinite (read as
  # interpolation), so that no such fit could be chosen.  The fit there is
  # the local constant, which interpolates as the line through it and its
  # far neighbours does, and the observation the link cannot predict is
  # left out of the mean, as loo_error() leaves it out.
  set.seed(4)
  n <- 60; p <- 4
  X <- matrix(rnorm(n * p), n, p)
  b <- c(1, 1, 0, 0) / sqrt(2)
  X[1, 1:2] <- 12 * 0.3 / sqrt(2) + max(X %*% b) / sqrt(2)  # about 12 h beyond the rest
  y <- drop(sin(X %*% b) + rnorm(n, sd = 0.3))
  got <- lapply(c("exact", "fast"), function(eng) {
    prob <- ns$new_problem(X, y, h = 0.3, method = "plix", engine = eng)
    expect_gt(min(abs(drop(X[-1, ] %*% b) - drop(X[1, ] %*% b))), 11 * 0.3)
    j <- ns$joint_loo(prob, b)
    l <- ns$loo_error(prob, b)
    expect_true(is.finite(j$cvm), info = eng)
    expect_gt(j$cvm, l$cvm)
    j
  })
  expect_equal(got[[1]]$e2[-1], got[[2]]$e2[-1], tolerance = 1e-8)
})

test_that("the joint errors run at any number of rows with the fast engine", {
  # They switched themselves off above 2000 rows when they held n x n
  # matrices; now they charge for the direction's fit at any n.
  set.seed(2)
  n <- 6000; p <- 200
  X <- scale(matrix(rnorm(n * p), n, p))
  b <- c(rep(1, 130), rep(0, p - 130)) / sqrt(130)
  y <- drop(scale(sin(X %*% b) + rnorm(n, sd = 0.3)))
  prob <- ns$new_problem(X, y, h = 0.3, method = "plix", engine = "fast")
  expect_true(ns$joint_needed(prob, b))
  j <- ns$joint_loo(prob, b)
  l <- ns$loo_error(prob, b)
  # The optimism of 129 free coefficients on 6000 rows: a few per cent.
  expect_gt(j$cvm, l$cvm)
  expect_lt(j$cvm, 1.2 * l$cvm)
})

test_that("predict's standard errors and df are the same through both engines", {
  # The fast engine's kernel sums (its expansions forced at this n) give
  # the variance sums, traces and continuation of the exact engine.
  set.seed(5)
  x <- matrix(rnorm(300 * 3), 300)
  y <- sin(drop(x %*% c(1, 1, 0)) / sqrt(2)) + 0.2 * rnorm(300)
  w <- rep(c(1, 3, 0.5), 100)
  for (wt in list(NULL, w)) {
    fe <- sindex(x, y, method = "smave", penalty = 0.1, weights = wt, engine = "exact")
    ff <- fe
    ff$engine <- "fast"
    newx <- rbind(x[1:5, ], 3 * x[which.max(fe$index), ], 4 * x[which.min(fe$index), ])
    old <- options(sparseindex.fast_direct = 0L)
    pf <- predict(ff, newx, se.fit = TRUE)
    sf <- predict(ff, newx, type = "slope", se.fit = TRUE)
    options(old)
    pe <- predict(fe, newx, se.fit = TRUE)
    se <- predict(fe, newx, type = "slope", se.fit = TRUE)
    expect_equal(pf$fit, pe$fit, tolerance = 1e-10)
    expect_equal(pf$se.fit, pe$se.fit, tolerance = 1e-9)
    expect_equal(pf$df, pe$df, tolerance = 1e-10)
    expect_equal(sf$se.fit, se$se.fit, tolerance = 1e-9)
  }
})

test_that("an observation isolated on the index leaves the residual df finite", {
  # Guards summary() and print() stopping with "missing value where
  # TRUE/FALSE needed": a training observation with no other within reach
  # (39 h here, every kernel weight underflows) made the smoother's traces
  # NaN.  Its fitted value is its own response, the local constant, and so
  # is its row of the smoother (L_ii = 1).
  set.seed(1)
  n <- 200
  x <- matrix(rnorm(n * 3), n)
  x[1, ] <- 8
  y <- sin(drop(x %*% c(1, 1, 0)) / sqrt(2)) + 0.2 * rnorm(n)
  for (eng in c("exact", "fast")) {
    f <- sindex(x, y, engine = eng)
    expect_gt(min(abs(f$index[-1] - f$index[1])) / f$h, 20)
    expect_equal(unname(fitted(f)[1]), y[1])
    tr <- ns$smoother_traces(f$index, rep(1, n), f$h, engine = eng)
    rest <- ns$smoother_traces(f$index[-1], rep(1, n - 1), f$h, engine = eng)
    expect_equal(tr, rest + 1, tolerance = 1e-10, info = eng)
    s <- summary(f)
    expect_true(is.finite(s$sigma) && is.finite(s$df.residual), info = eng)
  }
})

options(old_hat_options)
