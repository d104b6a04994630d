# Cross-validation of the bandwidth and the penalty of sindex() fits.
#
# For a fitted direction the leave-one-out errors of the link come at the
# price of one link half-step: the local line at observation j, fitted with
# the kernel weights of every other observation and weight 0 on j itself,
# has at u_j the intercept a_j, a prediction of y_j made without y_j.

# Leave-one-out predictions of y along the index u with bandwidth h: the
# intercepts of the local lines fitted without their own observation.  A
# column whose other weights all underflow sums to 0 and gives NaN.
loo_link <- function(u, y, h)
  local_lines(as.double(u), as.double(y), h, selfweight = 0L)$a

# Fits grid point k of the job (the grid, the data, the method and the
# further arguments of sindex(), in one list so that no name can clash with
# the arguments of the apply functions) and returns its cross-validation
# summary.  Runs on the workers of a parallel backend, so it keeps warnings
# and errors as text instead of signalling them.
cv_point <- function(k, job) {
  warned <- character()
  out <- withCallingHandlers(
    tryCatch({
      e2 <- if (is.null(job$foldid)) loo_errors(k, job) else fold_errors(k, job)
      ok <- is.finite(e2)
      m <- sum(ok)
      list(cvm = if (m > 0L) mean(e2[ok]) else NA_real_,
           cvsd = if (m > 1L) stats::sd(e2[ok]) / sqrt(m) else NA_real_,
           nfinite = m, nzero = attr(e2, "nzero"), error = NA_character_)
    }, error = function(e)
      list(cvm = NA_real_, cvsd = NA_real_, nfinite = 0L, nzero = NA_integer_,
           error = conditionMessage(e))),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  out$warnings <- unique(warned)
  out
}

# The fit of grid point k on the observations `rows` of the job.
fit_job <- function(k, job, rows = NULL) {
  x <- job$x
  y <- job$y
  if (!is.null(rows)) {
    x <- x[rows, , drop = FALSE]
    y <- y[rows]
  }
  do.call(fit_grid_point, c(list(x, y, job$method, job$grid$h[k],
                                 job$grid$penalty[k]), job$dots))
}

# Squared leave-one-out errors of the link of the fit to all the data.
loo_errors <- function(k, job) {
  fit <- fit_job(k, job)
  a <- loo_link(fit$index, fit$y, fit$h)
  structure(unname((fit$y - a)^2), nzero = sum(fit$beta != 0))
}

# Squared errors of predictions of each fold by the fit to the other folds.
fold_errors <- function(k, job) {
  e2 <- double(length(job$y))
  for (f in unique(job$foldid)) {
    out <- job$foldid == f
    fit <- fit_job(k, job, !out)
    pred <- predict.sindex(fit, job$x[out, , drop = FALSE])
    e2[out] <- (job$y[out] - pred)^2
  }
  structure(e2, nzero = sum(fit_job(k, job)$beta != 0))
}

# sindex() ignores a zero penalty for "sim", so every method takes one.
fit_grid_point <- function(x, y, method, h, penalty, ...)
  sindex.default(x, y, method = method, h = h, penalty = penalty, ...)

# Applies cv_point to the grid indices idx on the chosen backend.
cv_apply <- function(idx, backend, cl, job) {
  switch(backend,
    serial = lapply(idx, cv_point, job = job),
    cluster = parallel::parLapplyLB(cl, idx, cv_point, job = job),
    future = future.apply::future_lapply(idx, cv_point, job = job,
                                         future.packages = "sparseindex",
                                         future.seed = NULL))
}

# The choice among grid points whose error is at most `limit`: the largest
# penalty, and among those the largest bandwidth.
choose_point <- function(cvm, limit, h, penalty) {
  ok <- which(!is.na(cvm) & cvm <= limit, arr.ind = TRUE)
  pen <- max(penalty[ok[, 1L]])
  ok <- ok[penalty[ok[, 1L]] == pen, , drop = FALSE]
  j <- max(ok[, 2L])
  c(row = which(penalty == pen), col = j)
}

#' Cross-validated bandwidth and penalty of a single-index fit
#'
#' Fits \code{\link{sindex}} at every point of a grid of bandwidths and
#' penalty levels and scores each fit by the leave-one-out error of its
#' link: with the fitted direction held fixed, the local linear line at each
#' observation \eqn{j} is refitted with the kernel weights of all the other
#' observations (weight 0 on \eqn{j}), and its value at \eqn{u_j} predicts
#' \eqn{y_j}.  The error of a grid point is the mean of the squared
#' prediction errors.
#'
#' The leave-one-out errors are those of the link for a direction estimated
#' from all the data; they are cheap (one link half-step per grid point),
#' but they do not account for the variability of the estimated direction,
#' so they tend to favour smaller penalties than a full refit on held-out
#' folds would.
#'
#' Two choices are returned.  The \emph{min} choice has the smallest error
#' (ties go to the larger penalty, then the larger bandwidth).  The
#' \emph{1se} choice applies the one-standard-error rule: among the grid
#' points whose error is at most the minimum plus its standard error, it
#' takes the largest penalty and, among those, the largest bandwidth: the
#' sparsest and smoothest fit whose error is not clearly worse than the
#' best.
#'
#' An observation whose prediction is not finite (all its kernel weights
#' underflow, which happens for a very small bandwidth) is left out of that
#' grid point's error; \code{nfinite} counts the observations used, and a
#' warning says when any was left out.
#'
#' @param x numeric matrix of predictors (or a data frame of numeric
#'   columns), \eqn{n \times p}{n x p}; or a model formula
#'   \code{response ~ predictors}, with \code{data}; for \code{print}, a
#'   \code{"cv.sindex"} object.
#' @param y numeric response of length \eqn{n}.
#' @param method the estimator, as in \code{\link{sindex}}: \code{"plix"},
#'   \code{"smave"} or \code{"sim"}.
#' @param h the bandwidths: positive numbers on the scale of the index.
#'   \code{NULL} gives \code{h_mult} times the bandwidth that
#'   \code{\link{sindex}} chooses by default.
#' @param penalty the penalty levels, fractions in \eqn{[0, 1]} as in
#'   \code{\link{sindex}}.  \code{NULL} gives 8 fractions from 0.5 down to
#'   0.01, log-spaced, for the sparse methods and 0 for \code{"sim"} (which
#'   takes no penalty).
#' @param ... further arguments of \code{\link{sindex}} (such as
#'   \code{standardize}, \code{tol}, \code{maxit}), used for every fit.
#' @param h_mult the multiples of the default bandwidth that make the
#'   default bandwidth grid.
#' @param nfolds \code{NULL} (the default) for the leave-one-out errors of
#'   the link; or a number K of at least 2 for K-fold cross-validation with
#'   folds drawn at random (call \code{set.seed} first to repeat them).
#' @param foldid optional fold of each observation (whole numbers, at least
#'   two distinct), for K-fold cross-validation with given folds.
#' @param cl the parallel backend: \code{NULL} (serial), a cluster from
#'   \code{\link[parallel]{makeCluster}}, whose workers must be able to load
#'   \pkg{sparseindex} (pass them your library paths with
#'   \code{parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())}
#'   if needed; passing \code{.libPaths} itself would only change a copy of
#'   it), or
#'   \code{"future"}, which spreads the grid with
#'   \code{future.apply::future_lapply} over the backend set by
#'   \code{future::plan()}.  The results do not depend on the backend.
#' @param progress show a text progress bar.
#'
#' @return An object of class \code{"cv.sindex"}: a list with
#'   \item{h, penalty}{the bandwidth grid (increasing) and penalty grid
#'     (decreasing);}
#'   \item{cvm, cvsd}{matrices (one row per penalty, one column per
#'     bandwidth) of the cross-validated (leave-one-out or K-fold) mean
#'     squared errors and their
#'     standard errors (the standard deviation of the squared errors over
#'     the square root of their number);}
#'   \item{nfinite, nzero}{matrices of the number of observations in each
#'     error and of the nonzero coefficients of each fit;}
#'   \item{h.min, penalty.min, h.1se, penalty.1se}{the two choices;}
#'   \item{fit, fit.1se}{the \code{sindex} fits at the two choices;}
#'   \item{method, n, foldid, call}{the estimator, the number of
#'     observations, the folds (\code{NULL} for leave-one-out) and the
#'     call.}
#'
#' @seealso \code{\link{sindex}}, \code{\link{plot.cv.sindex}},
#'   \code{\link{predict.cv.sindex}}.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(60 * 4), 60, 4)
#' y <- sin(x %*% c(1, 1, 0, 0) / sqrt(2)) + rnorm(60, sd = 0.1)
#' cv <- cv.sindex(x, y, method = "plix", penalty = c(0.3, 0.1, 0.03),
#'                 h_mult = c(0.75, 1, 1.5))
#' cv
#' coef(cv, s = "1se")
#' plot(cv)
#' @export
cv.sindex <- function(x, ...) UseMethod("cv.sindex")

#' @rdname cv.sindex
#' @export
cv.sindex.default <- function(x, y, method = c("plix", "smave", "sim"),
                              h = NULL, penalty = NULL, ...,
                              h_mult = c(0.5, 0.75, 1, 1.5, 2), nfolds = NULL,
                              foldid = NULL, cl = NULL,
                              progress = interactive()) {
  call <- match.call()
  call[[1L]] <- quote(cv.sindex)
  method <- check_choice(method, c("plix", "smave", "sim"), "method")
  x <- check_matrix(x, "x", min_rows = 3L)
  y <- check_vector(y, "y", nrow(x))
  out <- cv_grid(x, y, method, h, penalty, ..., h_mult = h_mult,
                 nfolds = nfolds, foldid = foldid, cl = cl, progress = progress)
  refit <- function(h, penalty) {
    fit <- fit_grid_point(x, y, method, h, penalty, ...)
    fit$call <- fit_call(call, method, h, penalty)
    fit
  }
  final_fits(out, refit, call)
}

# The call of a final fit: sindex() with the cross-validation's arguments
# (without those of the cross-validation alone, and with the formula under
# the name that sindex's formula method takes) and the chosen bandwidth and
# penalty, so that evaluating it repeats the fit.
fit_call <- function(call, method, h, penalty, formula = FALSE) {
  call[[1L]] <- quote(sindex)
  call$h_mult <- call$cl <- call$progress <- call$nfolds <- call$foldid <- NULL
  if (formula) names(call)[names(call) == "x"] <- "formula"
  call$method <- method
  call$h <- h
  call$penalty <- penalty
  call
}

# Adds the fits at the two choices (one fit when they coincide).
final_fits <- function(out, refit, call) {
  out$fit <- refit(out$h.min, out$penalty.min)
  out$fit.1se <- if (out$h.1se == out$h.min &&
                     out$penalty.1se == out$penalty.min) out$fit
                 else refit(out$h.1se, out$penalty.1se)
  out$call <- call
  out
}

# The grid, its errors and the two choices, without the final fits.
cv_grid <- function(x, y, method, h, penalty, ..., h_mult, nfolds, foldid,
                    cl, progress) {
  n <- nrow(x)
  # The further arguments of every fit, named before the grid is run.
  check_dots(names(list(...)) %||% rep("", ...length()),
             c("init", "standardize", "tol", "maxit"))
  check_fit_args(list(...), ncol(x))
  progress <- check_flag(progress, "progress")
  foldid <- check_folds(nfolds, foldid, n)
  if (is.null(penalty)) {
    penalty <- if (method == "sim") 0
               else exp(seq(log(0.5), log(0.01), length.out = 8L))
  } else {
    penalty <- check_grid(penalty, "penalty", nonnegative = TRUE, max = 1)
    if (method == "sim" && any(penalty != 0))
      stop_arg("`penalty` must be 0 for method \"sim\", which takes no penalty")
  }
  penalty <- sort(unique(penalty), decreasing = TRUE)
  if (is.null(h)) {
    h_mult <- check_grid(h_mult, "h_mult", positive = TRUE)
  } else {
    h <- check_grid(h, "h", positive = TRUE)
  }
  backend <- cv_backend(cl)

  if (is.null(h)) {
    h0 <- default_bandwidth(x, y, ...)
    h <- h0 * h_mult
  }
  h <- sort(unique(h))
  grid <- list(h = rep(h, each = length(penalty)),
               penalty = rep(penalty, times = length(h)))
  job <- list(grid = grid, x = x, y = y, method = method, dots = list(...),
              foldid = foldid)
  res <- cv_run(job, backend, cl, progress)

  shape <- function(v) matrix(v, length(penalty), length(h),
                              dimnames = list(penalty = format(penalty, digits = 4L),
                                              h = format(h, digits = 4L)))
  cvm <- shape(vapply(res, `[[`, 0, "cvm"))
  cvsd <- shape(vapply(res, `[[`, 0, "cvsd"))
  nfinite <- shape(vapply(res, function(r) as.integer(r$nfinite), 0L))
  nzero <- shape(vapply(res, function(r) as.integer(r$nzero), 0L))
  report_grid_conditions(res, grid, nfinite, n)

  best <- choose_point(cvm, min(cvm, na.rm = TRUE), h, penalty)
  limit <- cvm[best[1L], best[2L]] + cvsd[best[1L], best[2L]]
  one_se <- if (is.na(limit)) best else choose_point(cvm, limit, h, penalty)
  structure(list(h = h, penalty = penalty, cvm = cvm, cvsd = cvsd,
                 fit_args = list(x = x, y = y, method = method,
                                 dots = list(...)),
                 nfinite = nfinite, nzero = nzero, h.min = h[best[2L]],
                 penalty.min = penalty[best[1L]], h.1se = h[one_se[2L]],
                 penalty.1se = penalty[one_se[1L]], fit = NULL,
                 fit.1se = NULL, method = method, n = n, foldid = foldid,
                 call = NULL),
            class = "cv.sindex")
}

# The further arguments of sindex() that every fit of the grid takes,
# checked once before the grid is run, so that a bad one is named as such
# rather than as the failure of every fit.
check_fit_args <- function(dots, p) {
  if (!is.null(dots[["init"]])) check_init(dots[["init"]], p)
  if (!is.null(dots[["standardize"]])) check_flag(dots[["standardize"]], "standardize")
  if (!is.null(dots[["tol"]])) check_scalar(dots[["tol"]], "tol", positive = TRUE)
  if (!is.null(dots[["maxit"]])) check_count(dots[["maxit"]], "maxit")
  invisible(NULL)
}

# The bandwidth sindex() chooses when given none.  It rests on the start
# direction alone, so no fit is run for it; the other arguments of sindex()
# are checked by check_fit_args.
default_bandwidth <- function(x, y, init = NULL, standardize = TRUE, ...)
  fit_start(x, y, init, standardize, NULL)$h

cv_backend <- function(cl) {
  if (is.null(cl)) return("serial")
  if (inherits(cl, "cluster")) {
    ok <- unlist(parallel::clusterEvalQ(cl,
            requireNamespace("sparseindex", quietly = TRUE)))
    if (!all(ok))
      stop_arg("the workers of `cl` cannot load sparseindex; install it ",
               "where they look, or give them your library paths: ",
               "parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())")
    return("cluster")
  }
  if (identical(cl, "future")) {
    if (!requireNamespace("future.apply", quietly = TRUE))
      stop_arg("`cl` = \"future\" needs the package future.apply")
    return("future")
  }
  stop_arg("`cl` must be NULL, a cluster from parallel::makeCluster, ",
           "or \"future\"")
}

# Runs the grid, in chunks of one point per worker when a progress bar is
# shown, in one call otherwise.
cv_run <- function(job, backend, cl, progress) {
  K <- length(job$grid$h)
  if (!progress) return(cv_apply(seq_len(K), backend, cl, job))
  size <- switch(backend, serial = 1L, cluster = length(cl),
                 future = max(1L, as.integer(future::nbrOfWorkers())))
  chunks <- split(seq_len(K), ceiling(seq_len(K) / size))
  bar <- utils::txtProgressBar(min = 0, max = K, style = 3L)
  on.exit(close(bar))
  res <- vector("list", K)
  for (idx in chunks) {
    res[idx] <- cv_apply(idx, backend, cl, job)
    utils::setTxtProgressBar(bar, max(idx))
  }
  res
}

# Stops when every fit failed; warns about failed fits, warnings of the
# fits and observations left out of the errors.
report_grid_conditions <- function(res, grid, nfinite, n) {
  err <- vapply(res, `[[`, "", "error")
  failed <- !is.na(err)
  at <- function(k) sprintf("h = %s, penalty = %s", format(grid$h[k], digits = 4L),
                            format(grid$penalty[k], digits = 4L))
  if (all(failed))
    stop_arg("every fit of the grid failed; at ", at(1L), ": ", err[1L])
  if (any(failed))
    warning(sum(failed), " of ", length(res), " fits failed, first at ",
            at(which(failed)[1L]), ": ", err[failed][1L], call. = FALSE)
  warned <- lengths(lapply(res, `[[`, "warnings")) > 0L
  if (any(warned)) {
    k <- which(warned)[1L]
    warning(sum(warned), " of ", length(res), " fits warned, first at ",
            at(k), ": ", res[[k]]$warnings[1L], call. = FALSE)
  }
  short <- !failed & as.vector(nfinite) < n
  if (any(short))
    warning("at ", sum(short), " grid point(s) some leave-one-out ",
            "predictions are not finite (kernel weights underflow); up to ",
            n - min(as.vector(nfinite)[short]), " of ", n,
            " observations are left out of the error", call. = FALSE)
}

#' @rdname cv.sindex
#' @param data for the formula method (\code{x} a model formula such as
#'   \code{y ~ .}), a data frame with the variables of the formula.
#' @export
cv.sindex.formula <- function(x, data = NULL, method = c("plix", "smave", "sim"),
                              h = NULL, penalty = NULL, ...,
                              h_mult = c(0.5, 0.75, 1, 1.5, 2), nfolds = NULL,
                              foldid = NULL, cl = NULL,
                              progress = interactive()) {
  call <- match.call()
  call[[1L]] <- quote(cv.sindex)
  method <- check_choice(method, c("plix", "smave", "sim"), "method")
  formula <- x
  mf <- stats::model.frame(formula, data, drop.unused.levels = TRUE)
  d <- model_xy(mf)
  xm <- check_matrix(d$x, "x", min_rows = 3L)
  y <- check_vector(d$y, "y", nrow(xm))
  out <- cv_grid(xm, y, method, h, penalty, ..., h_mult = h_mult,
                 nfolds = nfolds, foldid = foldid, cl = cl, progress = progress)
  # The final fits through the formula, so that they predict from new data.
  refit <- function(h, penalty) {
    fit <- sindex.formula(formula, data, method = method, h = h,
                          penalty = penalty, ...)
    fit$call <- fit_call(call, method, h, penalty, formula = TRUE)
    fit
  }
  final_fits(out, refit, call)
}

# The fit at grid point (h, penalty) of a cross-validation: the data and the
# further arguments of its fits are kept in object$fit_args (x, y, method and
# the further arguments of sindex()).
cv_refit <- function(object, h, penalty) {
  a <- object$fit_args
  do.call(fit_grid_point, c(list(a$x, a$y, a$method, h, penalty), a$dots))
}
