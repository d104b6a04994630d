# The lasso building blocks: the whole homotopy path of a problem in
# cross-product form, its solution at given levels, and the weighted,
# centred lasso from data.  All three minimise
#   1/2 b'Gb - c'b + lambda * sum(|b|)
# (for data, G and c are the centred weighted cross-products).

# The tolerance of the lasso engine, 2^-52.
lasso_eps <- 2^-52

# The lasso solutions of (G, c) at the levels lambda (one column each) from
# the compiled engine, with the problem brought to unit scale first: the
# engine's tolerance is absolute, so it is handed G / g and c / m, with
# g = max |G_kk| and m = max |c_k|, and the level lambda / m; its solution is
# then the solution of the original problem divided by r = m / g.  (Put
# b = r b' in 1/2 b'Gb - c'b + lambda |b|_1 and divide by r m.)  A zero G
# diagonal or a zero c gives zeros.
lasso_scaled <- function(G, c, lambda) {
  p <- length(c)
  g <- max(abs(diag(G)))
  m <- max(abs(c))
  if (!(g > 0) || !(m > 0) || !is.finite(g) || !is.finite(m))
    return(matrix(0, p, length(lambda)))
  Gs <- G / g
  cs <- c / m
  B <- vapply(lambda, function(l)
    dotc("lasso_lambda", p, Gs, cs, l / m, lasso_eps, beta = double(p))$beta,
    double(p))
  matrix(B * (m / g), p, length(lambda))
}

not_pd_message <- function(arg = "G")
  paste0("`", arg, "` is not positive definite on the active set; ",
         "add a small ridge to its diagonal")

# Why the optimality conditions can fail at a finite solution.
kkt_message <- function(count, where, what = "`G`")
  paste0("the lasso conditions fail at ", count, " ", where, ": ", what,
         " may not be positive definite on the active set (add a small ",
         "ridge to its diagonal)")

# Largest violation of the lasso optimality conditions at solutions B (one
# column per level lambda), relative to the size of the terms of c - G beta:
# |r_k| <= lambda for every k, and r_k = lambda * sign(beta_k) where
# beta_k != 0, with r = c - G beta.  One value per column.
kkt_violation <- function(G, c, B, lambda) {
  B <- as.matrix(B)
  R <- c - G %*% B
  L <- rep(lambda, each = nrow(B))
  size <- pmax(apply(abs(G) %*% abs(B), 2L, max), max(abs(c)), lambda,
               .Machine$double.xmin)
  V <- pmax(abs(R) - L, 0)
  nz <- B != 0
  V[nz] <- abs(R[nz] - L[nz] * sign(B[nz]))
  apply(V, 2L, max) / size
}

# Above this the conditions have plainly failed: the factor of the active
# block lost all accuracy, which happens when G is singular or indefinite
# there, or a variable was passed over because it reached the level at the
# same breakpoint as another (every event needs a positive step).  Rounding
# leaves violations near 1e-15.
kkt_tolerance <- 1e-6

variable_names <- function(G, c, p) {
  nm <- colnames(G)
  if (is.null(nm)) nm <- names(c)
  if (is.null(nm)) nm <- paste0("V", seq_len(p))
  nm
}

#' The whole lasso path of a quadratic problem
#'
#' Follows the solution path of the lasso in cross-product form,
#' \deqn{\min_\beta \tfrac12 \beta^\top G \beta - c^\top \beta +
#'   \lambda \sum_k |\beta_k|,}{min_b 1/2 b'Gb - c'b + lambda sum|b_k|,}
#' from its starting level \eqn{\max_k |c_k|}{max |c_k|}, where
#' \eqn{\beta = 0}{b = 0}, down to level 0, recording every breakpoint.
#' Between breakpoints the solution is linear in the level; at each
#' breakpoint one variable enters or leaves the active set.  This is the
#' homotopy (least-angle) method, one compiled step per breakpoint.
#'
#' @param G symmetric \eqn{p \times p}{p x p} matrix, positive definite on
#'   every active set (for regression, \eqn{X^\top X}{X'X} of centred data).
#' @param c numeric vector of length \eqn{p} (for regression,
#'   \eqn{X^\top y}{X'y}).
#' @param max_steps the largest number of steps after the first breakpoint;
#'   the default, \eqn{8p + 8}, is far more than lasso paths take in
#'   practice.  A path cut short ends above level 0, with a warning.
#'
#' @return An object of class \code{"lasso_path"}: a list with
#'   \item{lambda}{the levels of the breakpoints, decreasing, starting at
#'     \eqn{\max_k |c_k|}{max |c_k|} and ending at 0;}
#'   \item{beta}{the \eqn{p \times K}{p x K} matrix of the solutions at the
#'     breakpoints, one column per level;}
#'   \item{event}{what happened at each breakpoint: \eqn{k} when variable
#'     \eqn{k} entered the active set, \eqn{-k} when it left, 0 for the last
#'     step, which goes down to level 0 without an event;}
#'   \item{df}{the number of nonzero coefficients at each breakpoint;}
#'   \item{G, c}{the problem;}
#'   \item{call}{the call.}
#'
#' @seealso \code{\link{lasso_solve}} for the solution at given levels,
#'   \code{\link{coef.lasso_path}}, \code{\link{plot.lasso_path}}.
#' @examples
#' G <- matrix(c(9, 2, -3, 2, 16, -6, -3, -6, 3), 3, 3)
#' path <- lasso_path(G, c(-3, -1, 2))
#' path
#' coef(path, s = c(2, 1, 0.5))
#' plot(path)
#' @export
lasso_path <- function(G, c, max_steps = NULL) {
  call <- match.call()
  prob <- check_crossprod(G, c)
  G <- prob$G
  c0 <- prob$c
  p <- prob$p
  max_steps <- if (is.null(max_steps)) 8L * p + 8L
               else check_count(max_steps, "max_steps")

  s <- dotc("lasso_1st_step", p, G, c = c0, lam = 0, act = integer(p),
            nact = 0L, event = 0L, L = double(p * p), beta = double(p))
  levels <- s$lam
  events <- s$event
  betas <- list(s$beta)
  steps <- 0L
  flat <- 0L  # consecutive steps at one level: ties, one event per variable
  while (s$lam > 0 && steps < max_steps) {
    lam_prev <- s$lam
    s <- dotc("lasso_step", p, G, c = s$c, lasso_eps, lam = s$lam,
              act = s$act, nact = s$nact, event = 0L, L = s$L, beta = s$beta,
              step = 0, dir = double(p), sgn = double(p), gdir = double(p),
              NAOK = TRUE)
    steps <- steps + 1L
    if (!is.finite(s$lam) || !all(is.finite(s$beta)) || !all(is.finite(s$c)))
      stop_arg(not_pd_message("G"))
    flat <- if (s$lam < lam_prev) 0L else flat + 1L
    if (!(s$lam <= lam_prev) || flat > 2L * p)
      stop_arg("the lasso path stalled at level ", format(lam_prev),
               "; `G` may not be positive definite on the active set")
    levels <- c(levels, s$lam)
    events <- c(events, s$event)
    betas[[length(betas) + 1L]] <- s$beta
    if (s$event == 0L) break
  }
  if (s$lam > 0)
    warning("the lasso path stopped after `max_steps` = ", max_steps,
            " steps at level ", format(s$lam), call. = FALSE)

  nm <- variable_names(G, c, p)
  beta <- matrix(unlist(betas), p, length(levels),
                 dimnames = list(nm, NULL))
  bad <- kkt_violation(G, c0, beta, levels) > kkt_tolerance
  if (any(bad))
    warning(kkt_message(sum(bad), "breakpoint(s)"), call. = FALSE)
  dimnames(G) <- list(nm, nm)
  names(c0) <- nm
  structure(list(lambda = levels, beta = beta, event = as.integer(events),
                 df = colSums(beta != 0), G = G, c = c0, call = call),
            class = "lasso_path")
}

# Describes each event code as "+name" (entered), "-name" (left) or "end".
event_labels <- function(event, nm) {
  out <- rep("end", length(event))
  out[event > 0] <- paste0("+", nm[event[event > 0]])
  out[event < 0] <- paste0("-", nm[-event[event < 0]])
  out
}

#' @rdname lasso_path
#' @param x a \code{"lasso_path"} object.
#' @param digits significant digits of the levels printed.
#' @param ... further arguments: ignored by \code{print}, passed to
#'   \code{\link[graphics]{matplot}} by \code{plot}.
#' @export
print.lasso_path <- function(x, digits = max(3L, getOption("digits") - 3L),
                             ...) {
  p <- nrow(x$beta)
  K <- length(x$lambda)
  cat("Lasso path of ", p, " variable", if (p != 1L) "s", ": ", K,
      " breakpoint", if (K != 1L) "s", "\n", sep = "")
  tab <- data.frame(level = signif(x$lambda, digits),
                    event = event_labels(x$event, rownames(x$beta)),
                    df = x$df)
  print(tab, row.names = FALSE)
  invisible(x)
}

#' Lasso coefficients along a path at given levels
#'
#' Evaluates the solution path at any levels by linear interpolation
#' between the breakpoints, which is exact because the lasso solution is
#' linear in the level between them.
#'
#' @param object a \code{"lasso_path"} object.
#' @param s the levels, non-negative; \code{NULL} (the default) gives the
#'   coefficients at the breakpoints.  Levels at or above the starting
#'   level give zeros.
#' @param ... ignored.
#' @return A matrix with one row per variable and one column per level.
#' @examples
#' G <- crossprod(matrix(c(1, 2, 3, 4, 0, 1, 1, 3), 4) - rep(c(2.5, 1.25), each = 4))
#' path <- lasso_path(G, c(5.5, 6.25))
#' coef(path, s = c(7, 1, 0))
#' @export
coef.lasso_path <- function(object, s = NULL, ...) {
  if (is.null(s)) return(object$beta)
  s <- check_levels(s, "s")
  lev <- object$lambda
  B <- object$beta
  K <- length(lev)
  # Breakpoint interval of each level: lev[k] > s >= lev[k + 1].
  k <- findInterval(-s, -lev, left.open = TRUE)
  out <- matrix(0, nrow(B), length(s),
                dimnames = list(rownames(B), format(s, digits = 6L)))
  inside <- k >= 1L & k < K
  for (i in which(inside)) {
    a <- k[i]
    d <- (s[i] - lev[a + 1L]) / (lev[a] - lev[a + 1L])
    out[, i] <- (1 - d) * B[, a + 1L] + d * B[, a]
  }
  below <- k == K & K > 1L
  if (any(below)) {
    if (lev[K] == 0) {
      out[, below] <- B[, K]
    } else {
      out[, below] <- NA_real_
      warning("the path stops at level ", format(lev[K]),
              "; coefficients below it are NA", call. = FALSE)
    }
  }
  out
}

#' @rdname lasso_path
#' @param y ignored.
#' @param labels write the variable names at the right-hand end of their
#'   paths.
#' @export
plot.lasso_path <- function(x, y, labels = TRUE, ...) {
  lev <- x$lambda
  B <- x$beta
  args <- list(...)
  defaults <- list(x = lev, y = t(B), type = "l", lty = 1L,
                   xlim = rev(range(lev)), xlab = "level",
                   ylab = "coefficient", col = seq_len(nrow(B)),
                   main = "Lasso path")
  do.call(graphics::matplot, utils::modifyList(defaults, args))
  graphics::abline(v = lev, col = "grey", lty = 3L)
  graphics::abline(h = 0, col = "grey")
  if (labels)
    graphics::text(lev[length(lev)], B[, ncol(B)], rownames(B), pos = 4L,
                   cex = 0.8, xpd = TRUE)
  invisible(x)
}

#' Lasso solution of a quadratic problem at given levels
#'
#' Solves
#' \deqn{\min_\beta \tfrac12 \beta^\top G \beta - c^\top \beta +
#'   \lambda \sum_k |\beta_k|}{min_b 1/2 b'Gb - c'b + lambda sum|b_k|}
#' at each requested level, walking the lasso path from its start down to
#' the level and interpolating between the last two breakpoints.  Each level
#' walks the path anew; for many levels of one problem,
#' \code{coef(lasso_path(G, c), s = lambda)} walks it once.
#'
#' @inheritParams lasso_path
#' @param lambda the levels: a vector of non-negative numbers.
#' @return A matrix with one row per variable and one column per level.
#' @seealso \code{\link{lasso_path}}, \code{\link{wlasso}}.
#' @examples
#' G <- matrix(c(9, 2, -3, 2, 16, -6, -3, -6, 3), 3, 3)
#' lasso_solve(G, c(-3, -1, 2), lambda = c(2, 1, 0.5, 0))
#' @export
lasso_solve <- function(G, c, lambda) {
  prob <- check_crossprod(G, c)
  lambda <- check_levels(lambda, "lambda")
  G <- prob$G
  p <- prob$p
  B <- vapply(lambda, function(l)
    dotc("lasso_lambda", p, G, prob$c, l, lasso_eps, beta = double(p))$beta,
    double(p))
  B <- matrix(B, p, length(lambda),
              dimnames = list(variable_names(G, c, p),
                              format(lambda, digits = 6L)))
  if (!all(is.finite(B))) stop_arg(not_pd_message("G"))
  bad <- kkt_violation(G, prob$c, B, lambda) > kkt_tolerance
  if (any(bad))
    warning(kkt_message(sum(bad), "level(s)"), call. = FALSE)
  B
}

#' Weighted lasso regression from data
#'
#' Fits the weighted, centred lasso of \code{y} on the columns of \code{x}:
#' the coefficients minimise
#' \deqn{\tfrac12 \sum_i w_i (y_i - \bar y - (x_i - \bar x)^\top \beta)^2 +
#'   \lambda \sum_k |\beta_k|,}{1/2 sum w_i (y_i - ybar - (x_i - xbar)'b)^2
#'   + lambda sum |b_k|,}
#' with \eqn{\bar y}{ybar} and \eqn{\bar x}{xbar} the weighted means.  The
#' weights are not normalised, so the scale on which \code{lambda} acts
#' grows with them: multiplying all weights by \eqn{a} has the effect of
#' dividing \code{lambda} by \eqn{a}.  The intercept is
#' \eqn{\bar y - \bar x^\top \beta}{ybar - xbar'b}.
#'
#' @param x numeric matrix of predictors, \eqn{n \times p}{n x p}, at least
#'   two rows; for \code{print}, a \code{"wlasso"} object.
#' @param y numeric response of length \eqn{n}.
#' @param weights non-negative observation weights with a positive sum;
#'   \code{NULL} gives all 1.
#' @param lambda the penalty levels: a vector of non-negative numbers.
#' @return An object of class \code{"wlasso"}: a list with
#'   \item{coefficients}{the \eqn{p \times L}{p x L} matrix of slopes, one
#'     column per level;}
#'   \item{intercept}{the intercepts, one per level;}
#'   \item{lambda}{the levels;}
#'   \item{ybar, xbar}{the weighted means of \code{y} and of the columns of
#'     \code{x};}
#'   \item{weights}{the weights used.}
#' @seealso \code{\link{lasso_solve}}.
#' @examples
#' x <- cbind(a = c(1, 2, 3, 4), b = c(0, 1, 1, 3))
#' fit <- wlasso(x, c(1, 3, 2, 5), lambda = c(7, 1, 0))
#' fit
#' coef(fit)
#' predict(fit, x, s = 1)
#' @export
wlasso <- function(x, y, weights = NULL, lambda) {
  x <- check_matrix(x, "x", min_rows = 2L)
  n <- nrow(x)
  p <- ncol(x)
  y <- check_vector(y, "y", n)
  w <- check_weights(weights, n, "weights")
  lambda <- check_levels(lambda, "lambda")
  # The weighted means and cross-products do not depend on the level: the
  # first level builds them (wlasso0), the others reuse them.
  first <- dotc("wlasso0", n, p, y, x, w, lambda[1L], ybar = 0,
                xbar = double(p), G = double(p * p), c = double(p),
                beta = double(p))
  ybar <- first$ybar
  G <- matrix(first$G, p, p)
  c0 <- dotc("sumwMatVecCtr", n, p, x, first$xbar, y, ybar, w,
             c = double(p))$c
  rest <- vapply(lambda[-1L], function(l)
    dotc("lasso_lambda", p, G, c0, l, lasso_eps, beta = double(p))$beta,
    double(p))
  nm <- colnames(x)
  if (is.null(nm)) nm <- paste0("x", seq_len(p))
  B <- matrix(c(first$beta, rest), p, length(lambda),
              dimnames = list(nm, format(lambda, digits = 6L)))
  xbar <- stats::setNames(first$xbar, nm)
  if (!all(is.finite(B)))
    stop_arg("the weighted cross-product matrix of `x` is not positive ",
             "definite on the active set (collinear or constant columns?)")
  bad <- kkt_violation(G, c0, B, lambda) > kkt_tolerance
  if (any(bad))
    warning(kkt_message(sum(bad), "level(s)",
                        "the weighted cross-product matrix of `x`"),
            call. = FALSE)
  structure(list(coefficients = B,
                 intercept = stats::setNames(ybar - drop(xbar %*% B),
                                             colnames(B)),
                 lambda = lambda, ybar = ybar, xbar = xbar, weights = w),
            class = "wlasso")
}

#' @rdname wlasso
#' @param object a \code{"wlasso"} object.
#' @param s levels at which to return coefficients or predictions; they must
#'   be among the fitted levels.  \code{NULL} gives all of them.
#' @param ... ignored.
#' @export
print.wlasso <- function(x, ...) {
  cat("Weighted lasso of ", nrow(x$coefficients), " predictor",
      if (nrow(x$coefficients) != 1L) "s", " on ", length(x$weights),
      " observations\n\n", sep = "")
  print(coef(x))
  invisible(x)
}

wlasso_levels <- function(object, s) {
  if (is.null(s)) return(seq_along(object$lambda))
  s <- check_levels(s, "s")
  k <- match(s, object$lambda)
  if (anyNA(k))
    stop_arg("`s` must be among the fitted levels (",
             toString(format(object$lambda, digits = 6L)), ")")
  k
}

#' @rdname wlasso
#' @return \code{coef} gives a matrix with the intercept in its first row
#'   and one column per level.
#' @export
coef.wlasso <- function(object, s = NULL, ...) {
  k <- wlasso_levels(object, s)
  rbind(`(Intercept)` = object$intercept[k],
        object$coefficients[, k, drop = FALSE])
}

#' @rdname wlasso
#' @param newx matrix of new predictors with the columns of \code{x} (a
#'   vector is one row), matched by name as for \code{\link{predict.sindex}}.
#' @return \code{predict} gives a matrix of fitted values with one row per
#'   row of \code{newx} and one column per level.
#' @export
predict.wlasso <- function(object, newx, s = NULL, ...) {
  k <- wlasso_levels(object, s)
  p <- nrow(object$coefficients)
  newx <- check_matrix(check_newx(newx, rownames(object$coefficients), "newx",
                                  paste(p, "columns")), "newx")
  sweep(newx %*% object$coefficients[, k, drop = FALSE], 2L,
        object$intercept[k], `+`)
}
