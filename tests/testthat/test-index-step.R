# The index half-step in compiled code: its lasso on the engine's normal
# equations as they stand (no copy of G in R), the n-dimensional form of
# those equations used when there are more predictors than observations,
# the centred predictors the exact engine keeps for a fit, and the start
# directions computed in n dimensions.

ns <- asNamespace("sparseindex")

index_lasso <- function(G, c, omega, level, X = NULL, w = NULL, ws = NULL,
                        guess = NULL)
  .Call("si_index_lasso", G, c, as.double(omega), as.double(level), X, w, ws,
        guess, PACKAGE = "sparseindex")

# The half-step as it was written in R: the problem of the variables kept,
# scaled by the penalty weights, solved by lasso_scaled().
index_lasso_r <- function(G, c, omega, level) {
  keep <- omega > 0
  out <- double(length(c))
  if (!any(keep)) return(out)
  Gk <- G[keep, keep, drop = FALSE] * tcrossprod(omega[keep])
  ck <- c[keep] * omega[keep]
  if (!all(is.finite(Gk)) || !all(is.finite(ck))) return(rep(NaN, length(c)))
  out[keep] <- drop(ns$lasso_scaled(Gk, ck, level)) * omega[keep]
  out
}

wide_data <- function(n, p, seed) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p)
  b <- c(3, -2, 1.5, double(p - 3)) / sqrt(14.25)
  u <- drop(X %*% b)
  list(X = X, u = u, y = sin(u) + 0.2 * rnorm(n), b = b)
}

test_that("the compiled lasso of the index step is the R form, bit for bit", {
  set.seed(2)
  A <- matrix(rnorm(40 * 8), 40)
  G0 <- crossprod(A) / 40
  c0 <- drop(crossprod(A, rnorm(40))) / 40
  om <- c(1, 0.5, 0, 0.25, 1, 0, 0.9, 0.1)
  cases <- list(
    list(G = G0, c = c0, om = rep(1, 8), level = 0.05),
    list(G = G0, c = c0, om = om, level = 0.02),
    list(G = G0, c = c0, om = om, level = 0),
    # far from unit size: the scaling by powers of two must match
    list(G = G0 * 3e7, c = c0 * 1e-4, om = om, level = 2e-6),
    list(G = G0 / 7, c = c0 * 5, om = rep(1, 8), level = 10),  # all zero
    list(G = G0, c = c0, om = rep(0, 8), level = 0.01))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    expect_identical(index_lasso(cs$G, cs$c, cs$om, cs$level),
                     index_lasso_r(cs$G, cs$c, cs$om, cs$level), info = k)
  }
  # Normal equations that are not finite give NaN everywhere, unless the
  # variable is kept out.
  Gn <- G0
  Gn[2, 3] <- Gn[3, 2] <- NaN
  expect_true(all(is.nan(index_lasso(Gn, c0, rep(1, 8), 0.01))))
  Gn[3, 3] <- NaN
  expect_false(anyNA(index_lasso(Gn, c0, replace(om, 2:3, 0), 0.01)))
  # Shapes that do not fit are refused before any element is read.
  expect_error(index_lasso(G0[1:7, 1:7], c0, om, 0.01), "8 x 8")
  expect_error(index_lasso(G0, c0, om[1:7], 0.01), "length 8")
  expect_error(index_lasso(diag(3), c0, om, 0.01, X = matrix(0, 4, 8), w = rep(1, 4)),
               "n x n")
})

test_that("the n-dimensional normal equations reproduce G and c", {
  d <- wide_data(25, 40, 1)
  w <- runif(25) + 0.1
  w[c(4, 11)] <- 0
  Xc <- sweep(d$X, 2L, colSums(d$X * w) / sum(w))
  for (level in list(NULL, 0.05)) for (sw in 0:1) {
    dense <- ns$engine_step(d$u, d$y, d$X, w, 0.6, level, selfweight = sw)
    low <- ns$engine_step(d$u, d$y, d$X, w, 0.6, level, selfweight = sw,
                          normal = "lowrank")
    info <- paste("level", format(level), "selfweight", sw)
    expect_null(low$G)
    expect_equal(dim(low$M), c(25L, 25L))
    expect_equal(crossprod(Xc, low$M %*% Xc), dense$G,
                 tolerance = 1e-12, info = info)
    # c and the lines are formed as in the dense step, to the bit
    for (nm in c("a", "b", "rss", "sumb", "c"))
      expect_identical(low[[nm]], dense[[nm]], info = paste(nm, info))
  }
  # The fast engine has no n-dimensional form and returns G.
  f <- ns$engine_step(d$u, d$y, d$X, w, 0.6, normal = "lowrank", engine = "fast")
  expect_equal(dim(f$G), c(40L, 40L))
})

test_that("the low-rank lasso meets the optimality conditions of the lasso on G", {
  # p well above 4 n: the lasso on a guessed support is tried (it is not
  # where p is near n).
  d <- wide_data(20, 150, 3)
  w <- rep(1, 20)
  E <- ns$engine_step(d$u, d$y, d$X, w, 0.5, normal = "lowrank")
  G <- ns$engine_step(d$u, d$y, d$X, w, 0.5)$G
  om <- c(1, 1, 1, runif(147, 0, 1))
  om[c(5, 9, 40)] <- 0
  top <- max(abs(om * E$c))
  for (f in c(0.5, 0.1, 0.02)) {
    b <- index_lasso(E$M, E$c, om, f * top, d$X, w)
    expect_equal(b, index_lasso(G, E$c, om, f * top), tolerance = 1e-9,
                 info = paste("fraction", f))
    # KKT on the scaled problem (Go, co): |co - Go bo| <= level, with
    # equality and the sign of bo on the active set.
    keep <- om > 0
    bo <- b[keep] / om[keep]
    r <- E$c[keep] * om[keep] - drop((G[keep, keep] * tcrossprod(om[keep])) %*% bo)
    act <- bo != 0
    expect_true(any(act))
    expect_true(all(abs(r) <= f * top * (1 + 1e-8)))
    expect_equal(r[act], f * top * sign(bo[act]), tolerance = 1e-8)
    expect_true(all(b[!keep] == 0))
    # A guess with the solution's support and signs (in either orientation,
    # as the unit directions of a fit come) gives the solution solved on
    # them; a wrong guess leaves the walk to find it.
    for (g in list(b, -3 * b)) {
      bg <- index_lasso(E$M, E$c, om, f * top, d$X, w, guess = g)
      expect_equal(bg, b, tolerance = 1e-10, info = paste("guess, fraction", f))
      # solved on the guess, not walked: the same to rounding, not to the bit
      if (sum(b != 0) > 3) expect_false(identical(bg, b))
    }
    wrong <- replace(b, which(keep & b == 0)[1:2], 1)
    expect_identical(index_lasso(E$M, E$c, om, f * top, d$X, w, guess = wrong), b)
    expect_identical(index_lasso(E$M, E$c, om, f * top, d$X, w,
                                 guess = replace(b, which(b != 0)[1], 0)), b)
  }
})

test_that("a workspace centres the predictors of each problem it serves", {
  # Guards the centred X kept in the workspace: a fold or a subsample that
  # shares it, with other rows, values or weights but the same size, must
  # not be handed the centring of another.
  ws <- ns$engine_workspace(list(engine = "exact"))
  on.exit(ns$engine_workspace_free(ws))
  d1 <- wide_data(30, 5, 1)
  d2 <- wide_data(30, 5, 2)
  w1 <- rep(1, 30)
  w2 <- replace(w1, 3, 0.5)
  for (cs in list(list(d1, w1), list(d2, w1), list(d2, w2), list(d1, w1))) {
    d <- cs[[1]]
    for (normal in list(TRUE, "lowrank"))
      expect_identical(
        ns$engine_step(d$u, d$y, d$X, cs[[2]], 0.5, normal = normal, workspace = ws),
        ns$engine_step(d$u, d$y, d$X, cs[[2]], 0.5, normal = normal))
  }
  E <- ns$engine_step(d2$u, d2$y, d2$X, w2, 0.5, normal = "lowrank")
  expect_identical(index_lasso(E$M, E$c, rep(1, 5), 0.01, d2$X, w2, ws),
                   index_lasso(E$M, E$c, rep(1, 5), 0.01, d2$X, w2))
})

test_that("a fit with more predictors than observations does not depend on forming G", {
  d <- wide_data(40, 90, 5)
  fit <- function(lowrank) {
    old <- options(sparseindex.lowrank = lowrank)
    on.exit(options(old))
    suppressWarnings(sindex(d$X, d$y))
  }
  a <- fit(NULL)
  b <- fit(FALSE)
  expect_identical(which(coef(a) != 0), which(coef(b) != 0))
  expect_equal(coef(a), coef(b), tolerance = 1e-7)
  expect_equal(a$h, b$h, tolerance = 1e-7)
})

test_that("the start directions in n dimensions are those of the p-dimensional form", {
  set.seed(3)
  n <- 30; p <- 70
  x <- matrix(rnorm(n * p), n)
  y <- x[, 1] + x[, 2]^2 + rnorm(n)
  y <- (y - mean(y)) / sd(y)
  w <- runif(n)
  w[2] <- 0
  xc <- sweep(x, 2L, colSums(x * w) / sum(w))
  got <- ns$wide_starts(xc, y, w)
  # The ridge-regularised covariance, its factor and the eigenproblem of the
  # whitened second moment of y, written out in p dimensions.
  S <- crossprod(xc * w, xc) / sum(w)
  S <- S + diag(0.1 * mean(diag(S)), p)
  lin <- ns$fix_sign(ns$unit(drop(solve(S, crossprod(xc, w * y) / sum(w)))))
  L <- chol(S)
  M <- crossprod(xc * (w * y), xc) / sum(w)
  A <- backsolve(L, t(backsolve(L, M, transpose = TRUE)), transpose = TRUE)
  e <- eigen((A + t(A)) / 2, symmetric = TRUE)
  phd <- ns$fix_sign(ns$unit(backsolve(L, e$vectors[, which.max(abs(e$values))])))
  expect_equal(got$linear, lin, tolerance = 1e-10)
  expect_equal(got$phd, phd, tolerance = 1e-10)
})

test_that("the local gradients without p x p matrices are OPGlasso's", {
  set.seed(8)
  n <- 25; p <- 60
  x <- matrix(rnorm(n * p), n)
  y <- sin(x[, 1] - x[, 2]) + 0.1 * rnorm(n)
  for (lambda in c(0.01, 0.1)) {
    ref <- matrix(.C("OPGlasso", as.integer(n), as.integer(p), y, x, 9, lambda,
                     B = double(n * p), PACKAGE = "sparseindex")$B, p, n)
    got <- .Call("si_opg_wide", x, y, 9, lambda, PACKAGE = "sparseindex")
    expect_true(any(ref != 0))
    expect_equal(got, ref, tolerance = 1e-9, info = paste("lambda", lambda))
  }
  # A bandwidth so small that every neighbour's weight underflows: no
  # gradient, as with OPGlasso, and the caller says so.
  got <- .Call("si_opg_wide", x, y, 1e-3, 0.01, PACKAGE = "sparseindex")
  expect_true(all(is.nan(got)))
  expect_error(opg(x, y, h = 1e-3), class = "sparseindex_error")
})
