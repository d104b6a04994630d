test_that("the constants, reductions and utilities are found by name", {
  expect_exported(si_exported_names$foundations)
})

test_that("sumwMatVecCtr and sumwMatMatCtr match direct weighted cross-products", {
  set.seed(1)
  n <- 37L; p <- 5L
  X <- matrix(rnorm(n * p), n, p); y <- rnorm(n); w <- runif(n, -0.5, 2)
  xbar <- colSums(X * w) / sum(w); ybar <- sum(y * w) / sum(w)
  Xc <- sweep(X, 2, xbar)
  cv <- si_call("sumwMatVecCtr", n, p, X, xbar, y, ybar, w, double(p))[[8]]
  expect_equal(cv, drop(crossprod(Xc, w * (y - ybar))), tolerance = 1e-13)
  G <- si_call("sumwMatMatCtr", n, p, X, xbar, w, double(p * p))[[6]]
  G <- matrix(G, p, p)
  expect_equal(G, crossprod(Xc, w * Xc), tolerance = 1e-13)
  expect_identical(G, t(G))
})

test_that("matrix reductions write zeros for n <= 0 and nothing for p <= 0", {
  for (n in c(0L, -3L)) {
    expect_identical(si_call("sumwMatVecCtr", n, 3L, 0, double(3), 0, 0, 0, rep(7, 3))[[8]], double(3))
    expect_identical(si_call("sumwMatMatCtr", n, 2L, 0, double(2), 0, rep(7, 4))[[6]], double(4))
  }
  expect_identical(si_call("sumwMatVecCtr", 4L, 0L, 1, 0, 1, 0, 1, 7)[[8]], 7)
  expect_identical(si_call("sumwMatMatCtr", 4L, 0L, 1, 0, 1, 7)[[6]], 7)
})

test_that("colScale brings every column to the target sum", {
  set.seed(2)
  A <- matrix(runif(12, 0.1, 3), 4, 3)
  out <- matrix(si_call("colScale", 4L, 3L, A, 2.5)[[3]], 4, 3)
  expect_equal(colSums(out), rep(2.5, 3), tolerance = 1e-14)
  expect_equal(out, sweep(A, 2, 2.5 / colSums(A), `*`), tolerance = 1e-15)
  expect_identical(si_call("colScale", 0L, 3L, A, 2.5)[[3]], A)
  expect_identical(si_call("colScale", 4L, 0L, A, 2.5)[[3]], A)
  zero_col <- si_call("colScale", 2L, 1L, c(1, -1), 1, NAOK = TRUE)[[3]]
  expect_false(any(is.finite(zero_col)))
})

test_that("extremum searches keep the first of equal values and skip later NaN", {
  cases <- list(
    list(f = "maxabs", x = c(3, -5, 5), value = 5, index = 1L),
    list(f = "maxabs", x = c(0, -0), value = 0, index = 0L),
    list(f = "maxabs", x = c(-2, NaN, 1), value = 2, index = 0L),
    list(f = "maxabs", x = c(NaN, 9), value = NaN, index = 0L),
    list(f = "findmin", x = c(2, 1, 1, 3), value = 1, index = 1L),
    list(f = "findmin", x = c(4, NaN, -1), value = -1, index = 2L),
    list(f = "findmin", x = c(NaN, -9), value = NaN, index = 0L),
    list(f = "findmax", x = c(4, 4), value = 4, index = 0L),
    list(f = "findmax", x = c(NaN, 9), value = NaN, index = 0L),
    list(f = "findmax", x = c(-1, Inf, NaN), value = Inf, index = 1L)
  )
  for (cs in cases) {
    n <- length(cs$x)
    r <- if (cs$f == "maxabs") {
      o <- si_call(cs$f, n, cs$x, 0, 0L, NAOK = TRUE); list(value = o[[3]], index = o[[4]])
    } else {
      o <- si_call(cs$f, n, cs$x, 0L, 0, NAOK = TRUE); list(value = o[[4]], index = o[[3]])
    }
    expect_identical(r$index, cs$index, info = paste(cs$f, toString(cs$x)))
    expect_identical(r$value, cs$value, info = paste(cs$f, toString(cs$x)))
  }
  # With n <= 1 the first element is the answer.
  for (n in c(1L, 0L, -1L)) {
    expect_identical(si_call("maxabs", n, c(-3, 8), 0, 5L)[3:4], list(3, 0L))
    expect_identical(si_call("findmax", n, c(-3, 8), 5L, 0)[3:4], list(0L, -3))
  }
})

test_that("fill_sym_mat copies the lower triangle upwards", {
  A <- matrix(as.double(1:16), 4, 4)
  out <- matrix(si_call("fill_sym_mat", 4L, A)[[2]], 4, 4)
  expect_identical(out[lower.tri(out, diag = TRUE)], A[lower.tri(A, diag = TRUE)])
  expect_identical(out, t(out))
  expect_identical(si_call("fill_sym_mat", 1L, 5)[[2]], 5)
})

test_that("interpolation reproduces the ends and extrapolates along the line", {
  y1 <- c(1, -2, 4); y2 <- c(3, 0, -4)
  at <- function(t) si_call("interpolation", 3L, 1, y1, 3, y2, t, double(3))[[7]]
  expect_equal(at(1), y1)
  expect_equal(at(3), y2)
  expect_equal(at(2), (y1 + y2) / 2)
  expect_equal(at(5), y2 + (y2 - y1), tolerance = 1e-15)
  expect_identical(si_call("interpolation", 0L, 1, y1, 3, y2, 2, rep(9, 3))[[7]], rep(9, 3))
  expect_false(any(is.finite(si_call("interpolation", 3L, 1, y1, 1, y2, 2, double(3))[[7]])))
})

test_that("solve factors in place and solves several right-hand sides", {
  set.seed(3)
  M <- crossprod(matrix(rnorm(30), 6, 5)) + diag(5)
  B <- matrix(rnorm(10), 5, 2)
  A <- M; A[upper.tri(A)] <- 99
  r <- si_call("solve", 5L, 2L, A, B)
  L <- matrix(r[[3]], 5, 5)
  expect_equal(matrix(r[[4]], 5, 2), solve(M, B), tolerance = 1e-12)
  expect_equal(L[lower.tri(L, diag = TRUE)], t(chol(M))[lower.tri(L, diag = TRUE)], tolerance = 1e-13)
  expect_identical(L[upper.tri(L)], rep(99, 10))
  # nrhs = 0 factors A and leaves B; the identity leaves B unchanged.
  r0 <- si_call("solve", 5L, 0L, M, B)
  expect_identical(r0[[4]], B)
  expect_equal(matrix(r0[[3]], 5, 5)[lower.tri(M, diag = TRUE)], t(chol(M))[lower.tri(M, diag = TRUE)])
  ri <- si_call("solve", 3L, 1L, diag(3), c(1, 2, 3))
  expect_identical(ri[[4]], c(1, 2, 3))
  expect_identical(ri[[3]], diag(3))
})
