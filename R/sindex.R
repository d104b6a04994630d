#' Fit a sparse single-index model
#'
#' Fits \eqn{y = g(x^\top\beta) + \varepsilon}{y = g(x'beta) + e}, with a
#' smooth link \eqn{g} estimated by a local linear Gaussian-kernel smoother
#' and a unit-length direction \eqn{\beta}{beta} estimated by alternating a
#' link half-step (local lines at every observation) and an index half-step
#' (least squares or the lasso on the normal equations of the local lines).
#'
#' @section Methods:
#' \describe{
#'   \item{`"plix"`}{the penalised form: the local slopes and the direction
#'     are both lasso-shrunk through one relative factor \eqn{\tau}{tau},
#'     with the criterion
#'     \eqn{\frac12\sum_j\sum_i W_{ij}(y_i - a_j - b_j (x_i - x_j)^\top\beta)^2
#'       + \tau \sum_j |b_j| \sum_k |\beta_k|}{1/2 sum_j sum_i W_ij (y_i - a_j - b_j (x_i - x_j)'beta)^2 + tau sum_j |b_j| sum_k |beta_k|}.}
#'   \item{`"smave"`}{sparse MAVE: least-squares local lines and the lasso at
#'     the level \eqn{\lambda}{lambda} for the direction.}
#'   \item{`"sim"`}{least squares for both half-steps (no selection).}
#' }
#'
#' @section Numerical choices:
#' \describe{
#'   \item{Scale of the predictors}{With `standardize = TRUE` (the default)
#'     every column of `x` is centred and divided by its standard deviation
#'     (denominator n - 1) before fitting; the direction `beta`, the index,
#'     the bandwidth and the penalty all refer to these standardised
#'     predictors. A constant column is then an error. The coefficients on
#'     the original scale are `beta / scale`, renormalised.}
#'   \item{Direction}{After every iteration the direction is rescaled to unit
#'     Euclidean length and its sign aligned with the previous one. The
#'     reported coefficients (original scale) have unit length and their
#'     largest absolute value positive (the first of ties); `beta` carries
#'     the same sign.}
#'   \item{Start}{Deterministic: the user's `init` (on the scale of `x`), or
#'     else the outer-product-of-gradients direction of [opg()] on the
#'     standardised predictors, with its default bandwidth and level.}
#'   \item{Bandwidth}{The kernel is \eqn{\exp(-d^2/(2h^2))}{exp(-d^2/(2 h^2))}
#'     on the index \eqn{u = x_{std}\beta}{u = x_std beta}. By default
#'     \eqn{h = 1.06\,\mathrm{sd}(u_0)\,n^{-1/5}}{h = 1.06 sd(u0) n^(-1/5)}
#'     (Silverman's rule) at the start index \eqn{u_0}{u0}, held fixed for
#'     the whole fit; a given `h` is used as it is, on the same index. Every
#'     observation keeps kernel weight 1 in its own local fit.}
#'   \item{Penalty}{`penalty` is a fraction in \[0, 1\] of the smallest
#'     absolute level that sets every coefficient to zero in the first index
#'     half-step from the start direction (recorded as `penalty_max`). For
#'     `"smave"` that is \eqn{\lambda_{max} = \max_k |c_k|}{lambda_max = max_k |c_k|},
#'     with \eqn{G\beta = c}{G beta = c} the normal equations of the local
#'     least-squares lines; the level used is `lambda = penalty * lambda_max`.
#'     For `"plix"` it is \eqn{\tau_{max} = \max_k |c_k| / \sum_j |b_j|}{tau_max = max_k |c_k| / sum_j |b_j|},
#'     the factor at which \eqn{\tau\sum_j|b_j|}{tau sum_j |b_j|} reaches
#'     \eqn{\max_k |c_k|}{max_k |c_k|} with the unshrunk local slopes
#'     \eqn{b_j}; the factor used is `tau = penalty * tau_max`. (Because the
#'     plix link step also shrinks the slopes, every coefficient may vanish
#'     somewhat below `penalty = 1`.) The absolute level stays fixed over the
#'     iterations. `"sim"` has no penalty.}
#'   \item{Convergence}{The iterations stop when the largest absolute change
#'     of a coefficient of the unit direction falls below `tol`; a fit that
#'     does not converge in `maxit` iterations is returned with a warning and
#'     `converged = FALSE`.}
#'   \item{Link}{The fitted link is the local linear smoother of `y` on the
#'     final index with bandwidth `h` (unpenalised, whatever the method),
#'     extended beyond the range of the index by its end lines; see
#'     [predict.sindex()].}
#' }
#' A result that is not finite (the local fits have no spread because `h` is
#' too small, or the normal equations are singular) is an error that says so;
#' so is a direction that the lasso sets entirely to zero (lower `penalty`).
#'
#' @param x numeric matrix of predictors, n rows and p columns (a data frame
#'   of numeric columns is accepted); for the formula method, a model formula
#'   such as `y ~ .` (the link absorbs the intercept: a formula with or
#'   without one gives the same fit, and factors are coded by their contrasts).
#' @param y numeric response vector of length n.
#' @param method `"plix"` (penalised), `"smave"` (sparse MAVE) or `"sim"`
#'   (least squares); see Methods.
#' @param h bandwidth on the index of the standardised predictors; `NULL`
#'   for the default rule.
#' @param penalty fraction in \[0, 1\] of the zeroing level (see Penalty);
#'   `NULL` for 0.1 with `"plix"` and `"smave"`, 0 with `"sim"`.
#' @param init optional start direction, p numbers on the scale of `x`.
#' @param standardize logical: centre and scale the predictors?
#' @param tol convergence tolerance on the unit direction.
#' @param maxit maximum number of iterations.
#' @param ... further arguments passed to the default method (formula
#'   method); the default method accepts none.
#' @return An object of class `"sindex"`, a list with
#'   \item{coefficients}{the direction on the original scale of `x`: unit
#'     length, largest absolute value positive, named;}
#'   \item{beta}{the direction on the standardised scale (unit length);}
#'   \item{index}{the training index \eqn{u = x_{std}\beta}{u = x_std beta};}
#'   \item{fitted.values, residuals, slope}{the link and its derivative at
#'     the training index, and `y - fitted.values`;}
#'   \item{h}{the bandwidth used;}
#'   \item{penalty, lambda, tau, penalty_max}{the penalty fraction, the
#'     absolute level (`lambda` for `"smave"`, `tau` for `"plix"`, `NA`
#'     otherwise) and the zeroing level it is a fraction of;}
#'   \item{method, standardize, center, scale}{the method and the
#'     standardisation (`center` 0 and `scale` 1 when not standardised);}
#'   \item{x, y}{the standardised predictors and the response;}
#'   \item{start}{the start direction (standardised scale) and
#'     `start_method` (`"opg"` or `"init"`);}
#'   \item{iterations, converged, change, tol, maxit}{the iteration count,
#'     whether the direction converged, and its last change;}
#'   \item{rss, nobs, call}{the residual sum of squares, n and the call;}
#'   \item{terms, xlevels, contrasts, na.action}{for the formula method.}
#' @seealso [summary.sindex()], [predict.sindex()], [plot.sindex()],
#'   [opg()] for the start direction.
#' @examples
#' fit <- sindex(y ~ ., data = sindex_sim)
#' fit
#' cbind(estimate = coef(fit), truth = attr(sindex_sim, "beta"))
#'
#' # Least squares on a matrix, and sparse MAVE at a stronger penalty
#' x <- as.matrix(sindex_sim[, -1])
#' fit_sim <- sindex(x, sindex_sim$y, method = "sim")
#' fit_smave <- sindex(x, sindex_sim$y, method = "smave", penalty = 0.2)
#' round(cbind(sim = coef(fit_sim), smave = coef(fit_smave)), 3)
#' @export
sindex <- function(x, ...) UseMethod("sindex")

#' @rdname sindex
#' @export
sindex.default <- function(x, y, method = c("plix", "smave", "sim"), h = NULL,
                           penalty = NULL, init = NULL, standardize = TRUE,
                           tol = 1e-6, maxit = 100, ...) {
  cl <- match.call()
  cl[[1L]] <- as.name("sindex")
  if (...length() > 0L) check_dots(names(list(...)) %||% rep("", ...length()))
  method <- check_choice(method, c("plix", "smave", "sim"), "method")
  x <- check_matrix(x, "x", min_rows = 3L)
  n <- nrow(x); p <- ncol(x)
  y <- check_vector(y, "y", n)
  if (!is.null(h)) h <- check_scalar(h, "h", positive = TRUE)
  if (is.null(penalty)) {
    penalty <- if (method == "sim") 0 else 0.1
  } else {
    penalty <- check_scalar(penalty, "penalty", nonnegative = TRUE, max = 1)
    if (method == "sim" && penalty != 0) {
      warning("`penalty` is ignored by method \"sim\"", call. = FALSE)
      penalty <- 0
    }
  }
  tol <- check_scalar(tol, "tol", positive = TRUE)
  maxit <- check_count(maxit, "maxit", min = 1L)
  st <- fit_start(x, y, init, standardize, h)
  xs <- st$x; beta <- st$beta; h <- st$h; standardize <- st$standardize
  vnames <- colnames(xs)
  start <- beta

  # Absolute penalty level from the fraction.
  lambda <- tau <- penalty_max <- NA_real_
  if (method != "sim") {
    penalty_max <- zeroing_level(method, xs, y, beta, h)
    if (method == "smave") lambda <- penalty * penalty_max
    else tau <- penalty * penalty_max
  }
  level <- if (method == "smave") lambda else tau

  # Iterations: one whole update per call, rescaled to unit length and
  # sign-aligned with the previous direction.
  converged <- FALSE
  change <- NA_real_
  it <- 0L
  for (it in seq_len(maxit)) {
    new <- index_update(method, xs, y, h, level, beta)
    if (!all(is.finite(new)))
      stop_arg("sindex: the direction is not finite at iteration ", it,
               ": the normal equations of the index step are singular (the ",
               "local fits have too little spread at h = ", signif(h, 4),
               ", or too few observations for ", p, " predictors); increase `h`")
    if (all(new == 0))
      stop_arg(zero_direction_message(method, xs, y, h, beta, it, penalty, level))
    new <- unit(new)
    if (sum(new * beta) < 0) new <- -new
    change <- max(abs(new - beta))
    beta <- new
    if (change < tol) {
      converged <- TRUE
      break
    }
  }
  if (!converged)
    warning("sindex: the direction did not converge in `maxit` = ", maxit,
            " iterations (last change ", signif(change, 3), " >= `tol` = ",
            signif(tol, 3), "); increase `maxit`, or try a larger `h` or ",
            "another `penalty`", call. = FALSE)

  # Report on the original scale with the fixed sign; beta shares it.
  coefficients <- unit(beta / st$scale)
  if (coefficients[which.max(abs(coefficients))] < 0) {
    coefficients <- -coefficients
    beta <- -beta
  }
  names(coefficients) <- names(beta) <- vnames
  index <- drop(xs %*% beta)
  names(index) <- rownames(x)
  link <- loclin_eval(index, y, h, rep(1, n), index, extrapolate = FALSE)
  if (!all(is.finite(link$level)))
    stop_arg("sindex: the fitted link is not finite at the final index; ",
             "increase `h`")
  fitted <- stats::setNames(link$level, rownames(x))
  res <- stats::setNames(y - fitted, rownames(x))
  names(y) <- rownames(x)

  structure(list(
    coefficients = coefficients, beta = beta, index = index,
    fitted.values = fitted, residuals = res, slope = link$slope,
    h = h, penalty = penalty, lambda = lambda, tau = tau,
    penalty_max = penalty_max, method = method, standardize = standardize,
    center = st$center, scale = st$scale,
    x = xs, y = y, start = stats::setNames(start, vnames),
    start_method = st$start_method, iterations = it, converged = converged,
    change = change, tol = tol, maxit = maxit, rss = sum(res^2), nobs = n,
    call = cl), class = "sindex")
}

# The standard deviation of centred values v, with v scaled by its largest
# magnitude before squaring, so that neither huge nor tiny values overflow
# or underflow.
spread <- function(v) {
  m <- max(abs(v))
  if (m == 0) 0 else m * sqrt(sum((v / m)^2) / (length(v) - 1))
}

# Stops when a spread lies outside the range in which the fit's products of
# two such quantities stay finite and normal.
check_magnitude <- function(value, what, fix) {
  if (!is.finite(value) || value > 1e100 || value < 1e-100)
    stop_arg(what, " is ", format(value, digits = 3), ", outside [1e-100, ",
             "1e100], where the fit's products overflow or underflow; rescale ",
             fix)
}

# What a fit starts from: the predictors it works on (standardised unless
# `standardize` is FALSE) with their centres and scales, the deterministic
# start direction, and the bandwidth (the given `h`, or Silverman's rule on
# the start index).  x, y and h are checked by the caller; init and
# standardize are checked here.
fit_start <- function(x, y, init, standardize, h) {
  n <- nrow(x); p <- ncol(x)
  if (!is.null(init)) init <- check_init(init, p)
  standardize <- check_flag(standardize, "standardize")
  # Columns without a name are named by their position.
  vnames <- colnames(x) %||% character(p)
  blank <- is.na(vnames) | vnames == ""
  vnames[blank] <- paste0("x", which(blank))
  colnames(x) <- vnames
  if (all(y == y[1L])) stop_arg("`y` is constant: there is no direction to find")
  # The normal equations hold products of two local slopes and of a slope and
  # a residual, all of the scale of y: beyond about 1e+-150 they overflow or
  # underflow.  The fit is equivariant to the scale of y.
  check_magnitude(spread(y - mean(y)), "the spread of `y`", "`y`")

  const <- vapply(seq_len(p), function(j) all(x[, j] == x[1L, j]), logical(1))
  if (standardize) {
    if (any(const))
      stop_arg("predictor", if (sum(const) > 1L) "s", " ",
               toString(paste0("`", vnames[const], "`")),
               if (sum(const) > 1L) " have" else " has",
               " zero variance and cannot be standardised; remove ",
               if (sum(const) > 1L) "them" else "it")
    center <- colMeans(x)
    xs <- sweep(x, 2L, center)
    scale <- apply(xs, 2L, spread)
    xs <- sweep(xs, 2L, scale, "/")
  } else {
    if (all(const)) stop_arg("every column of `x` is constant")
    # Unstandardised, squared distances between predictors reach the kernel.
    check_magnitude(max(apply(sweep(x, 2L, colMeans(x)), 2L, spread)),
                    "the largest spread of the columns of `x`",
                    "`x` or use `standardize = TRUE`")
    center <- stats::setNames(rep(0, p), vnames)
    scale <- stats::setNames(rep(1, p), vnames)
    xs <- x
  }
  dimnames(xs) <- list(rownames(x), vnames)

  if (is.null(init)) {
    s <- if (standardize) 1 else sqrt(mean(apply(xs, 2L, stats::var)))
    beta <- opg_fit(xs, y, opg_bandwidth(n, p) * s, 0.01 * spread(y - mean(y)) * s,
                    caller = "sindex")$direction
    start_method <- "opg"
  } else {
    beta <- fix_sign(unit(init * scale))
    start_method <- "init"
  }
  beta <- unname(beta)
  if (is.null(h)) {
    h <- 1.06 * stats::sd(drop(xs %*% beta)) * n^(-1 / 5)
    if (!(h > 0))
      stop_arg("the start direction gives a constant index; give `init` or `h`")
  }
  list(x = xs, center = stats::setNames(center, vnames),
       scale = stats::setNames(scale, vnames), beta = beta,
       start_method = start_method, h = h, standardize = standardize)
}

#' @rdname sindex
#' @param formula a model formula `response ~ predictors`.
#' @param data a data frame holding the variables of `formula`.
#' @param subset optional expression selecting the observations to use.
#' @param na.action function for missing values (default
#'   `getOption("na.action")`).
#' @export
sindex.formula <- function(formula, data, subset, na.action, ...) {
  cl <- match.call()
  cl[[1L]] <- as.name("sindex")
  mf <- match.call(expand.dots = FALSE)
  m <- match(c("formula", "data", "subset", "na.action"), names(mf), 0L)
  mf <- mf[c(1L, m)]
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval(mf, parent.frame())
  mt <- attr(mf, "terms")
  d <- model_xy(mf)
  x <- d$x
  fit <- sindex.default(x, d$y, ...)
  fit$call <- cl
  fit$terms <- mt
  fit$xlevels <- .getXlevels(mt, mf)
  fit$contrasts <- attr(x, "contrasts")
  fit$na.action <- attr(mf, "na.action")
  fit
}

# The numeric response and the predictor matrix of a model frame.
model_xy <- function(mf) {
  y <- model.response(mf)
  if (is.null(y)) stop_arg("`formula` must have a response")
  if (!is.numeric(y) || !is.null(dim(y)))
    stop_arg("the response of `formula` must be a numeric vector")
  list(x = model_x(attr(mf, "terms"), mf), y = y)
}

# The predictor matrix of a model frame: model.matrix with its intercept
# column removed.  The matrix is built with the intercept whether or not the
# formula has one, so that factors are coded by their contrasts: the link
# absorbs any constant, and a full set of indicators, which sums to 1, would
# leave the direction undetermined.
model_x <- function(mt, mf, contrasts = NULL) {
  attr(mt, "intercept") <- 1L
  x <- model.matrix(mt, mf, contrasts.arg = contrasts)
  keep <- colnames(x) != "(Intercept)"
  ctr <- attr(x, "contrasts")
  x <- x[, keep, drop = FALSE]
  attr(x, "contrasts") <- ctr
  x
}

# The local straight lines of y along the index u, as the link half-step
# fits them: for every observation j the weighted least-squares line through
# the points (u_i, y_i), with the Gaussian kernel weights
# exp(-(u_i - u_j)^2 / (2 h^2)) scaled to sum 1 (on j itself exp(0) = 1, or 0
# with selfweight 0 so that observation j is left out of its own fit).  The
# weights are formed `block` columns at a time, so that no n x n matrix is
# held: the temporaries hold about 2^16 numbers each, whatever n.  Returns the intercepts a (the lines at
# u_j), the slopes b (not finite where a fit has no spread; its intercept is
# then the weighted mean) and, with normal = TRUE, the vector q for which
# X'q is the right-hand side c of the normal equations of the index step:
#   q_i = sum_j W(i, j) b_j (y_i - a_j) - b_i sum_j W(j, i) (y_j - a_i),
# slopes that are not finite read as 0.  A column whose weights all
# underflow sums to 0 and gives NaN throughout.
local_lines <- function(u, y, h, selfweight = 1L, normal = FALSE,
                        block = max(1L, 65536L %/% length(u))) {
  n <- length(u)
  a <- b <- double(n)
  q <- if (normal) double(n)
  f <- -0.5 / (h * h)
  for (first in seq(1L, n, by = block)) {
    J <- first:min(n, first + block - 1L)
    W <- exp(f * outer(u, u[J], "-")^2)
    if (selfweight == 0L) W[cbind(J, seq_along(J))] <- 0
    W <- W / rep(colSums(W), each = n)
    ub <- colSums(W * u)
    yb <- colSums(W * y)
    du <- u - rep(ub, each = n)
    bJ <- colSums(W * du * (y - rep(yb, each = n))) / colSums(W * du^2)
    flat <- !is.finite(bJ)
    aJ <- yb + ifelse(flat, 0, bJ * (u[J] - ub))
    a[J] <- aJ
    b[J] <- bJ
    if (normal) {
      bf <- ifelse(flat, 0, bJ)
      q <- q + y * drop(W %*% bf) - drop(W %*% (bf * aJ))
      q[J] <- q[J] - bf * (yb - aJ)
    }
  }
  list(a = a, b = b, q = q)
}

# The smallest level that makes the first index half-step from beta all
# zero: max|c| of the normal equations built from the unshrunk local lines
# (smave), divided by the sum of the absolute local slopes (plix).  Computed
# here block by block rather than through the library's n x n weight matrix;
# the two agree to rounding, and the level is raised by a relative 1e-9 so
# that it zeroes the library's own step all the same.
zeroing_level <- function(method, x, y, beta, h) {
  u <- drop(x %*% beta)
  ll <- local_lines(u, y, h, normal = TRUE)
  cmax <- max(abs(crossprod(sweep(x, 2L, colMeans(x)), ll$q)))
  # The plix link step gives a fit without spread the slope 0.
  level <- if (method == "plix") cmax / sum(abs(ll$b[is.finite(ll$b)])) else cmax
  if (!is.finite(level) || !(level > 0))
    stop_arg("sindex: the local lines at the start direction have no slope ",
             "(h = ", signif(h, 4), " leaves the local fits without spread); ",
             "increase `h` or give another `init`")
  level * (1 + 1e-9)
}

# One whole iteration of the chosen form; returns the new direction as the
# library computes it.
index_update <- function(method, x, y, h, level, beta) {
  n <- nrow(x); p <- ncol(x)
  switch(method,
    sim = dotc("sim_update", n, p, y, x, h, beta, 1L, a = double(n),
               b = double(n), newbeta = double(p)),
    plix = dotc("plix_update", n, p, y, x, h, level, beta, 1L, a = double(n),
                b = double(n), newbeta = double(p)),
    smave = dotc("sMAVE_update", n, p, y, x, h, level, beta, 1L,
                 a = double(n), b = double(n), newbeta = double(p))
  )$newbeta
}

# Why an update returned the zero direction: local fits without spread (h too
# small) or a penalty that removes every coefficient.
zero_direction_message <- function(method, x, y, h, beta, it, penalty, level) {
  n <- nrow(x)
  u <- drop(x %*% beta)
  b <- local_lines(u, y, h)$b
  flat <- sum(!(is.finite(b) & b != 0))
  if (flat > n / 2)
    return(paste0("sindex: the direction is zero at iteration ", it, ": ",
                  flat, " of ", n, " local fits have no spread at h = ",
                  signif(h, 4), "; increase `h`"))
  paste0("sindex: the lasso sets every coefficient to zero at iteration ", it,
         " (`penalty` = ", signif(penalty, 4), ", ",
         if (method == "smave") "lambda" else "tau", " = ", signif(level, 4),
         "); lower `penalty`",
         if (flat > 0L) paste0(", or increase `h` (", flat, " of ", n,
                               " local fits have no spread at h = ",
                               signif(h, 4), ")"))
}
