# Cross-validation of the bandwidth and the penalty of sindex() fits.
#
# For every bandwidth of the grid the fits walk the penalty path with warm
# starts; their errors are the leave-one-out errors of the whole fit (the
# local line at observation j fitted with every other observation, and the
# direction's own fit to observation j charged for through the hat matrix
# of the linearised fit) or, with folds, the errors of the fits to the
# other folds.

#' Cross-validated bandwidth and penalty of a single-index fit
#'
#' Walks the penalty path of \code{\link{sindex}} (the same adaptive lasso
#' fits, each started from the one before, lasso-shrunk as \code{sindex}'s
#' are unless \code{relax = TRUE}) and scores every point of the path by
#' cross-validation: by default the mean squared error of predictions of
#' each of 5 folds by the fits to the other folds (which walk the same
#' levels from their own unpenalised fits, each started from a direction
#' found on the fold's training rows alone, so that nothing fitted to the
#' held-out rows enters their fits), or with \code{nfolds = NULL} the
#' leave-one-out error of the fit.
#'
#' @details
#' \strong{The bandwidth.}  For the sparse methods, with neither \code{h}
#' nor \code{h_mult} given, the path is walked at the bandwidth of the
#' default \code{sindex()} fit, which chooses it on all rows by
#' leave-one-out errors (for the unpenalised direction, then for the
#' variables it selects), and the folds choose the penalty there.  The
#' leave-one-out errors of the link are close to its prediction errors at
#' a given direction; what they cannot judge is the selection made on the
#' same rows, and that is what the folds score.  On small samples the
#' leave-one-out choice of a bandwidth is noisy, and a nearly linear index
#' can predict better than the curved link chosen: so a second path, at 32
#' times the unpenalised fit's bandwidth (where the local lines are nearly
#' one line), is scored beside it, unless the data show a curved link
#' clearly (every support of the path, refitted there, has a leave-one-out
#' error above the fit's by more than two standard errors of the paired
#' differences).  The folds then walk one or two paths each, not one per
#' bandwidth of a grid: at n = 1000, p = 10 the whole cross-validation
#' takes about 2.5 times the default fit.  With \code{h} or \code{h_mult}
#' given, and for \code{"sim"}, which has no penalty, every bandwidth of
#' the grid is cross-validated as the penalty is.  The default grid then
#' runs from a quarter of the default bandwidth of \code{\link{sindex}} at
#' the unpenalised direction (from half of it with at least n - 1
#' predictors) to 32 times it.
#'
#' With at least half as many predictors as observations the penalty path
#' ends at its first fit that keeps more than min(n, p) / 2 variables, as
#' glmnet's path stops at \code{dfmax}: beyond it the direction has enough
#' free coefficients to fit the noise (such a fit is never worth keeping,
#' and \code{sindex} warns when it chooses one), and walking the folds down
#' to dense fits was most of the time of a cross-validation at p >= n.
#' \code{penalty} then holds the levels scored.
#'
#' The leave-one-out errors are cheap (no refit): the error of observation
#' i is \eqn{e_i / (1 - H_{ii})}{e_i / (1 - H_ii)}, with \eqn{H}{H} the hat
#' matrix of the fit linearised about its direction, the local linear
#' smoother of the link plus a term for the k - 1 free coefficients of the
#' direction on its k selected variables (beyond 500 observations with
#' k below n / 50, and beyond 2000 in any case, the direction is held
#' fixed).  They still do not charge for the choice of
#' the variables, which was made on all the data; the K-fold errors refit
#' the direction and select its variables without the fold and are the
#' honest choice for selection.
#'
#' \strong{The choices.}  Two are returned.  The \emph{min} choice has the
#' smallest error (ties go to the larger penalty, then the larger
#' bandwidth).  The \emph{1se} choice applies the one-standard-error rule,
#' preferring among the equals of the min choice the sparser direction,
#' then the smoother link.  Its errors are winsorised, so that no single
#' observation can decide it: at every point the squared errors above their
#' (weighted) 95\% quantile are set to that quantile, and the limit is the
#' winsorised error of the min choice plus its standard error.  A point is
#' eligible when its winsorised error is within the limit, its (raw)
#' cross-validated error is at most twice the min choice's, and it is not
#' the constant model while the min choice's winsorised error is under half
#' the constant model's (the min fit explains more than half of the
#' variance).  Among the eligible points, at the bandwidth of the min
#' choice the rule takes the largest penalty (glmnet's rule), and at that
#' penalty the largest bandwidth above it whose error exceeds the first's
#' by at most one standard error of their difference, observation by
#' observation (the errors of one observation at two bandwidths are
#' strongly dependent, and only a paired comparison tells a curvature the
#' data show from noise).
#'
#' The methods of the result (\code{coef}, \code{predict}, \code{fitted},
#' \code{residuals}) use the \emph{min} fit by default.  On the six real
#' data sets of the package's benchmark (Boston, diabetes, airquality,
#' mtcars, swiss, UScrime; 5-fold out-of-sample errors) the min choice
#' predicts about as well as the default \code{sindex()} fit, and the 1se
#' choice 5 to 15\% worse: the sparser, smoother fit it prefers gives up
#' more prediction than a linear lasso's 1se fit does.  Ask for
#' \code{s = "1se"} for the sparser model, as \code{cv.glmnet}'s default
#' gives it.
#'
#' Points whose fit failed or did not converge (at the full data or in any
#' fold) are recorded in \code{status} and \code{message}, shown by
#' \code{print} and \code{plot}, and never chosen.  A min choice on the edge
#' of the grid (the smallest or largest bandwidth of a grid, or the
#' smallest penalty when it is above 0.002 or when there are at least n - 1
#' predictors) gives a warning naming the edge: the best point may lie
#' beyond it; a choice at the largest bandwidth is not on an edge when
#' that bandwidth is at least 4 times the spread of the index, where the
#' link is nearly a line and a larger bandwidth changes little.
#'
#' The paths of a grid are walked at \code{tol}, so that every fit it can
#' choose is converged; the paths of the default design are walked at the
#' tolerance of a choice (\code{sindex_control()$choice_tol}, as
#' \code{sindex()} walks its path) and the two fits chosen finished at
#' \code{tol}.  The folds' fits, which serve only their predictions, stop
#' at 1e-3 (a direction to that precision changes a prediction by far less
#' than its error).
#'
#' An observation whose prediction is not finite (all its kernel weights
#' underflow, which happens for a very small bandwidth) is left out of that
#' point's error; \code{nfinite} counts the observations used, and a
#' warning says when any was left out.
#'
#' @section When a fit fails or does not converge:
#' Every point of the grid is a fit of \code{\link{sindex}}, whose help page
#' says what each message means and what to change.  The cross-validation
#' runs the whole grid whatever happens at one point, and then reports:
#' \describe{
#'   \item{"k of K grid points failed and are not chosen; first at h = ...,
#'     fold f: ..."}{Those points have no error.  At the small bandwidths of
#'     the grid the cause is usually local fits without spread: drop the
#'     smallest multiples of \code{h_mult} (or the smallest \code{h}).}
#'   \item{"unconverged" points (\code{status})}{Their errors are kept for
#'     the plot but they are never chosen.  Many of them at one bandwidth
#'     point to a rough criterion there; a larger \code{maxit} helps when
#'     the fits were still converging.}
#'   \item{"no grid point gave a converged fit"}{Nothing could be chosen;
#'     the message of the first problem says what to change.}
#'   \item{"the min choice lies on the edge of the grid"}{Widen the grid on
#'     the side named.}
#'   \item{"the chosen fit keeps k of p variables, more than half of
#'     min(n, p)"}{With at least half as many predictors as observations, a
#'     direction with that many free coefficients can fit the noise; look at
#'     the errors of the sparser fits (\code{plot}) or give larger
#'     penalties.}
#'   \item{"some predictions are not finite"}{At that bandwidth a prediction
#'     rests on no observation (all kernel weights underflow): those
#'     observations are left out of the point's error, which makes it not
#'     comparable with the others; use larger bandwidths.}
#' }
#' Constant, duplicated or exactly collinear predictors stop the
#' cross-validation before any fit, with their names.
#'
#' @references
#' Efron, B. and Tibshirani, R. J. (1993). \emph{An Introduction to the
#' Bootstrap}. Chapman and Hall, New York. (Chapter 17: cross-validation and
#' other estimates of prediction error.)
#'
#' Friedman, J., Hastie, T. and Tibshirani, R. (2010). Regularization paths
#' for generalized linear models via coordinate descent. \emph{Journal of
#' Statistical Software} \bold{33}(1), 1--22. (The one-standard-error
#' choice, as in \code{cv.glmnet}.)
#'
#' @param x numeric matrix of predictors (or a data frame of numeric
#'   columns), \eqn{n \times p}{n x p}; or a model formula
#'   \code{response ~ predictors}, with \code{data}; for \code{print}, a
#'   \code{"cv.sindex"} object.
#' @param y numeric response of length \eqn{n}.
#' @param method the estimator, as in \code{\link{sindex}}: \code{"plix"},
#'   \code{"smave"} or \code{"sim"}.
#' @param h for \code{cv.sindex()}, the bandwidth grid: positive numbers on
#'   the scale of the index.  \code{NULL} (the default) gives, for the
#'   sparse methods, the bandwidth of the default \code{sindex()} fit
#'   (and the nearly linear one beside it, see Details), or with
#'   \code{h_mult} given (and for \code{"sim"}) \code{h_mult} times the
#'   bandwidth that \code{\link{sindex}} chooses for the unpenalised
#'   direction.  For
#'   \code{coef}, \code{predict}, \code{fitted} and \code{residuals} with a
#'   numeric \code{s}, one bandwidth of the grid; \code{NULL} for that of
#'   the min choice.
#' @param penalty the penalty levels, fractions in \eqn{[0, 1]} as in
#'   \code{\link{sindex}}.  \code{NULL} gives the 20 fractions of
#'   \code{sindex}'s default path, from 1 down to 0.001, log-spaced, for the
#'   sparse methods and 0 for \code{"sim"} (which takes no penalty).
#' @param ... further arguments of \code{\link{sindex}} (\code{init},
#'   \code{standardize}, \code{tol}, \code{maxit}, \code{engine},
#'   \code{adaptive}, \code{relax}, \code{control}), used for every fit,
#'   with the defaults of \code{sindex}: the lasso-shrunk directions
#'   (\code{relax = FALSE}) unless told otherwise.  \code{relax = TRUE}
#'   refits each selection without penalty, which on real data made the
#'   1se choice predict 3 to 6\% better and the default fit and the min
#'   choice 3 to 11\% worse, and takes about a third longer.  For the formula
#'   method also those of the default method (\code{method}, \code{h},
#'   \code{penalty}, \code{h_mult}, \code{nfolds}, \code{foldid},
#'   \code{cl}, \code{progress}).
#' @param h_mult the multiples of the default bandwidth that make the
#'   bandwidth grid; given, the grid replaces the default design's
#'   bandwidth.  Left to the default (for \code{"sim"}) with at least n - 1
#'   predictors, the multiples below 0.5 are dropped: at those bandwidths
#'   the local lines rest on too few observations for the fits to be
#'   determined.
#' @param nfolds a number K of at least 2 (5 by default) for K-fold
#'   cross-validation with folds drawn at random (call \code{set.seed} first
#'   to repeat them); \code{NULL} for the leave-one-out errors of the fit.
#' @param weights optional non-negative observation weights, as in
#'   \code{\link{sindex}}; they weigh the errors too.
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
#'   \item{status, message}{matrices of "ok", "unconverged" or "failed" for
#'     every point, and what went wrong (which bandwidth and fold);}
#'   \item{paths}{the paths of every bandwidth (directions, per-level
#'     information, adaptive weights);}
#'   \item{h.min, penalty.min, h.1se, penalty.1se}{the two choices;}
#'   \item{fit, fit.1se}{the \code{sindex} fits at the two choices;}
#'   \item{method, n, nobs, foldid, call}{the estimator, the number of
#'     observations and of those with positive weight (the gross errors of
#'     a robust fit weigh 0), the folds (\code{NULL} for leave-one-out) and
#'     the call;}
#'   \item{bandwidth}{\code{"fit"} for the default design (the bandwidth
#'     of the default fit, perhaps with the nearly linear one),
#'     \code{"grid"} for a grid of bandwidths;}
#'   \item{dense_cut}{whether the penalty path was cut at its first dense
#'     fit.}
#'
#' @seealso \code{\link{sindex}}, \code{\link{plot.cv.sindex}},
#'   \code{\link{predict.cv.sindex}}.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(60 * 4), 60, 4)
#' y <- sin(x %*% c(1, 1, 0, 0) / sqrt(2)) + rnorm(60, sd = 0.1)
#' cv <- cv.sindex(x, y, method = "smave", h_mult = c(0.5, 1, 2, 4))
#' cv
#' coef(cv$fit.1se)
#' plot(cv)
#' @section Binary responses:
#'   With \code{family = "binomial"} (a 0/1, logical or two-level factor
#'   response, as in \code{\link{sindex}}) the cross-validation is K-fold
#'   over a grid of penalty fractions (\code{penalty}, by default 10
#'   fractions from 1 to 0.001) and bandwidths: \code{h} when given, else
#'   \code{h_mult} times the bandwidth the fit on all the data chooses (by
#'   default 0.5, 1, 2 and 4 times; that fit's own choice spans 0.5 to 32
#'   times Silverman's rule, where 32 is nearly the logistic line on the
#'   index). Every grid point costs one fit per fold. The folds are
#'   stratified by the response (each class dealt out to the folds in turn,
#'   in random order), unless \code{foldid} gives them. Each fold's fit is
#'   scored on its held-out rows by \code{type.measure}: \code{"deviance"}
#'   (the default; the binomial deviance per row), \code{"class"} (the
#'   misclassification rate at probability 0.5), \code{"auc"} (the area under
#'   the ROC curve, computed within each fold, and maximised) or \code{"mse"}
#'   (the squared error of the probabilities). As in \code{cv.glmnet}, the
#'   error is the weighted mean of the fold errors and its standard error
#'   their spread over \eqn{\sqrt{K - 1}}. "min" is the best point; "1se"
#'   is, among the points within one standard error of it, the largest
#'   penalty and at that penalty the largest bandwidth. The bandwidths are
#'   fitted one per task of \code{cl}, as for gaussian fits. The object has
#'   class \code{c("cv.sindex_binomial", "cv.sindex")} with \code{h} (the
#'   bandwidths), \code{penalty}, \code{cvm}, \code{cvsd}, \code{cvup},
#'   \code{cvlo} (penalties x bandwidths), \code{cvraw} (folds x penalties
#'   x bandwidths), \code{type.measure}, \code{name}, the two choices
#'   (\code{h.min}, \code{penalty.min}, \code{h.1se}, \code{penalty.1se})
#'   and their fits (of class \code{"sindex_binomial"}) and \code{foldid};
#'   \code{coef()} and \code{predict(s = "1se", type = c("link", "response",
#'   "class"))} answer for a choice. \code{type.measure} (given among
#'   \code{...}) is one of
#'   \code{"deviance"}, \code{"class"}, \code{"auc"} and \code{"mse"}.
#' @export
cv.sindex <- function(x, ...) UseMethod("cv.sindex")

#' @rdname cv.sindex
#' @export
cv.sindex.default <- function(x, y, method = c("plix", "smave", "sim"),
                              h = NULL, penalty = NULL, ..., weights = NULL,
                              h_mult = c(0.25, 0.5, 1, 2, 4, 8, 16, 32),
                              nfolds = 5L, foldid = NULL, cl = NULL,
                              progress = interactive()) {
  call <- match.call()
  call[[1L]] <- quote(cv.sindex)
  method <- check_choice(method, c("plix", "smave", "sim"), "method")
  # Given folds set their own number.
  if (!is.null(foldid) && missing(nfolds)) nfolds <- NULL
  x <- check_matrix(x, "x", min_rows = 3L)
  # A binary response: K-fold CV over the penalty and the bandwidth.
  if (identical(list(...)[["family"]], "binomial"))
    return(cv_binomial(x, y, method, h, penalty, ..., weights = weights,
                       nfolds = nfolds, foldid = foldid, call = call,
                       h_mult = if (!missing(h_mult)) h_mult, cl = cl))
  y <- check_vector(y, "y", nrow(x))
  out <- cv_grid(x, y, method, h, penalty, ..., weights = weights,
                 h_mult = h_mult, nfolds = nfolds, foldid = foldid, cl = cl,
                 progress = progress, default_mult = missing(h_mult))
  out$call <- call
  final_fits(out, call, formula = FALSE)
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
  call$penalty <- if (method == "sim") NULL else penalty
  call
}

# The grid, its errors and the two choices, with the paths of every
# bandwidth.
cv_grid <- function(x, y, method, h, penalty, ..., weights, h_mult, nfolds,
                    foldid, cl, progress, default_mult = FALSE) {
  n <- nrow(x)
  dots <- list(...)
  check_dots(names(dots) %||% rep("", length(dots)),
             c("init", "standardize", "tol", "maxit", "engine", "adaptive",
               "relax", "control", "robust"))
  check_fit_args(dots, ncol(x))
  # The control of every fit of the grid: `control` with the settings given
  # as arguments over it.
  given <- dots[intersect(c("tol", "maxit", "adaptive", "relax", "robust"),
                          names(dots))]
  control <- fit_control(dots$control, given)
  progress <- check_flag(progress, "progress")
  w <- check_weights(weights, n, "weights")
  # A robust fit's gross errors weigh 0 in every fold and in the errors
  # (R/robust.R).
  robustness <- cv_robustness(x, y, method, dots, weights, control)
  robust_fit <- attr(robustness, "fit")
  attr(robustness, "fit") <- NULL
  if (isTRUE(robustness$applied)) w <- w * robustness$weights
  foldid <- check_folds(nfolds, foldid, n)
  given_penalty <- !is.null(penalty)
  if (is.null(penalty)) {
    penalty <- if (method == "sim") 0
               else default_fractions(control$nlambda, control$lambda_min_ratio)
  } else {
    penalty <- check_grid(penalty, "penalty", nonnegative = TRUE, max = 1)
    if (method == "sim" && any(penalty != 0))
      stop_arg("`penalty` must be 0 for method \"sim\", which takes no penalty")
  }
  penalty <- sort(unique(penalty), decreasing = TRUE)
  if (is.null(h)) h_mult <- check_grid(h_mult, "h_mult", positive = TRUE)
  else h <- check_grid(h, "h", positive = TRUE)
  # The backend is checked before any fit (its workers run this build).
  run_backend(cl)

  # One setup for the whole grid: the standardised problem and the
  # unpenalised start at the default bandwidth.
  standardize <- check_flag(dots$standardize %||% TRUE, "standardize")
  engine <- engine_choice(dots$engine %||% "auto", n, ncol(x), control$exact_rows)
  pr <- fit_problem(x, y, w, standardize, method)
  prob <- new_problem(pr$x, pr$y, w, method, engine = engine,
                      control = control, yscale = pr$yscale)
  init <- if (!is.null(dots$init)) fix_sign(unit(dots$init * pr$scale))
  # The fits on all rows here share one engine workspace; the problem that
  # the jobs (perhaps on other processes) and the result keep has none.
  wprob <- prob
  wprob$workspace <- engine_workspace(prob)
  on.exit(engine_workspace_free(wprob$workspace), add = TRUE)
  base <- base_fit(wprob, init, if (is.null(h)) NULL else h[1L])
  # The sparse methods with neither `h` nor `h_mult` given take the
  # bandwidth that sindex() settles on by leave-one-out errors, and the
  # folds choose only the penalty there (auto_path()).
  auto <- is.null(h) && default_mult && method != "sim"
  full <- NULL
  dense_cut <- FALSE
  if (auto) {
    full <- auto_path(wprob, base, penalty, control, given_penalty,
                      fit = robust_fit)
    h <- full$h
    if (full$cut < length(penalty)) {
      dense_cut <- TRUE
      penalty <- penalty[seq_len(full$cut)]
    }
    full <- full$paths
  } else {
    # With p >= n - 1 the default grid starts at half the bandwidth of the
    # unpenalised fit: below it the local lines rest on too few observations
    # for a direction with that many candidates, the folds' fits can fail
    # there (their normal equations are not finite), and the errors of those
    # that do not are several times those at the default bandwidth.
    if (is.null(h) && default_mult && ncol(x) >= n - 1L) h_mult <- h_mult[h_mult >= 0.5]
    if (is.null(h)) h <- base$h * h_mult
    h <- sort(unique(h))
  }
  job <- list(prob = prob, start = base$fit$beta, penalty = penalty, h = h,
              foldid = foldid, adaptive = control$adaptive,
              relax = control$relax, full = full,
              h_base = if (auto) base$h,
              fold_start = fold_starts(wprob, foldid, init, base$h,
                                       raced_only = auto))
  # The default design's folds find their unpenalised fit and penalty
  # weights once, for every bandwidth they walk (fold_weights_job()).
  if (auto && !is.null(foldid)) {
    folds <- unique(foldid)
    pre <- run_jobs(seq_along(folds), fold_weights_job,
                    c(job, list(folds = folds)), cl = cl)
    job$fold_pre <- stats::setNames(lapply(pre, function(r)
      r$value %||% simpleError(r$error %||% "the fold's job failed")),
      as.character(folds))
  }
  res <- lapply(seq_along(h), function(j) NULL)
  runs <- run_jobs(seq_along(h), cv_h_job, job, cl = cl, progress = progress)
  for (j in seq_along(h)) {
    res[[j]] <- runs[[j]]$value %||% failed_h_job(job, j, runs[[j]]$error)
  }

  K <- length(penalty)
  shape <- function(v) matrix(v, K, length(h),
                              dimnames = list(penalty = format(penalty, digits = 4L),
                                              h = format(h, digits = 4L)))
  grab <- function(name) shape(unlist(lapply(res, `[[`, name)))
  cvm <- grab("cvm")
  cvsd <- grab("cvsd")
  nfinite <- grab("nfinite")
  storage.mode(nfinite) <- "integer"
  nzero <- grab("nzero")
  storage.mode(nzero) <- "integer"
  status <- grab("status")
  message <- grab("message")
  # Observations of weight 0 (given so, or gross errors of a robust fit)
  # have no error to count.
  report_grid_conditions(status, message, nfinite, sum(w > 0))
  usable <- status == "ok"
  if (!any(usable & is.finite(cvm))) {
    bad <- which(status != "ok")
    stop_arg("cv.sindex: no grid point gave a converged fit with a finite ",
             "error; ", if (length(bad)) paste0("first problem: ", message[bad[1L]])
             else "every converged fit interpolates an observation")
  }
  best <- choose_point(cvm, usable, min(cvm[usable], na.rm = TRUE))
  one_se <- robust_1se(cvm, usable, best, lapply(res, `[[`, "e2"), w, nzero)
  # The errors of every observation served only the choice.
  for (j in seq_along(res)) res[[j]]$e2 <- NULL
  sd_u <- weighted_moments(matrix(drop(prob$x %*% base$fit$beta)), w)$scale
  edge_warning(best, penalty, if (auto) h[1L] else h, method, sd_u = sd_u,
               p = ncol(x), n = n, dense_cut = dense_cut)
  if (method != "sim") {
    for (ch in list(list("min", best), list("1se", one_se))) {
      k <- nzero[ch[[2L]][[1L]], ch[[2L]][[2L]]]
      selection_warning(paste0("cv.sindex (", ch[[1L]], " choice)"), k,
                        sum(w > 0), ncol(x), FALSE, NA)
    }
  }
  # The choices were made on the errors of the standardised response.
  cvm <- report_errors(cvm, pr$yscale)
  cvsd <- report_errors(cvsd, pr$yscale)
  structure(list(h = h, penalty = penalty, cvm = cvm, cvsd = cvsd,
                 nfinite = nfinite, nzero = nzero, status = status,
                 message = message,
                 h.min = h[best[2L]], penalty.min = penalty[best[1L]],
                 h.1se = h[one_se[2L]], penalty.1se = penalty[one_se[1L]],
                 fit = NULL, fit.1se = NULL, method = method, n = n,
                 nobs = sum(w > 0),
                 foldid = foldid, paths = res, base = base, problem = pr,
                 prob = prob, control = control, robustness = robustness,
                 bandwidth = if (auto) "fit" else "grid", dense_cut = dense_cut,
                 fit_args = list(method = method,
                                 dots = c(dots, list(weights = weights))),
                 call = NULL),
            class = "cv.sindex")
}

# The choice among usable grid points whose error is at most `limit`: the
# largest penalty, and among those the largest bandwidth.
choose_point <- function(cvm, usable, limit) {
  ok <- which(usable & !is.na(cvm) & cvm <= limit, arr.ind = TRUE)
  pen <- min(ok[, 1L])
  j <- max(ok[ok[, 1L] == pen, 2L])
  c(row = pen, col = j)
}

# The one-standard-error choice on errors that no single observation can
# dominate.  Squared errors are skewed, and one observation far from the
# fit can make the standard error of their mean as large as the mean
# itself (an exponential link: 777 +- 777, the constant model's 889 within
# it), when every other observation tells the fits apart clearly.  The
# rule therefore compares winsorised errors: at every point the squared
# errors above their weighted 95% quantile are set to it (the mean of the
# rest, with the largest few counted at the quantile), with the standard
# error of that mean; the limit is the min choice's winsorised error plus
# its standard error.  A point is eligible when its winsorised error is
# within the limit, its raw error at most twice the min choice's, and it
# is not the constant model while the min choice explains more than half
# of the constant model's (winsorised) error.  Among the eligible points
# choose_1se_point() prefers the sparser direction, then the smoother link.
# `e2` holds per bandwidth the errors by observation (n x penalties).
robust_1se <- function(cvm, usable, best, e2, w, nzero) {
  wz <- wse <- matrix(NA_real_, nrow(cvm), ncol(cvm))
  for (j in seq_len(ncol(cvm))) {
    E <- e2[[j]]
    if (is.null(E)) next
    for (k in seq_len(nrow(cvm))) {
      if (!is.finite(cvm[k, j])) {
        wz[k, j] <- cvm[k, j]
        next
      }
      v <- E[, k]
      ok <- is.finite(v) & w > 0
      e <- weighted_error(pmin(v, weighted_quantile(v[ok], w[ok], 0.95)), w)
      wz[k, j] <- e$cvm
      wse[k, j] <- e$cvsd
    }
  }
  b <- cbind(best[[1L]], best[[2L]])
  if (!is.finite(wz[b])) return(best)
  limit <- wz[b] + (if (is.finite(wse[b])) wse[b] else 0)
  ok <- usable & is.finite(wz) & !is.na(cvm) & cvm <= 2 * cvm[b]
  zero <- !is.na(nzero) & nzero == 0L
  zb <- which(zero[, best[[2L]]])
  if (length(zb) && is.finite(wz[zb[1L], best[[2L]]]) &&
      wz[b] < 0.5 * wz[zb[1L], best[[2L]]])
    ok[zero] <- FALSE
  ok[b] <- TRUE
  choose_1se_point(wz, ok, limit, best, e2, w)
}

# The weighted p-quantile of v: the smallest value whose share of the
# weight at or below it reaches p.
weighted_quantile <- function(v, w, p) {
  if (!length(v)) return(Inf)
  o <- order(v)
  cw <- cumsum(w[o]) / sum(w)
  v[o][which(cw >= p - 1e-12)[1L]]
}

# The one-standard-error choice, which prefers among the equals of the min
# choice the sparser direction, then the smoother link.  First the penalty,
# as glmnet's rule, at the bandwidth of the min choice: the largest whose
# error is at most `limit`, the smallest error plus its standard error.
# Then the bandwidth at that penalty: the largest one above the min
# choice's whose error is also within the limit and not worse than the
# first step's by more than one standard error of their difference,
# observation by observation (a paired comparison: the errors of one
# observation at two bandwidths are strongly dependent, and the standard
# error of either alone would count as equal links that the data tell
# apart).  `e2` holds per bandwidth the matrix of errors by observation and
# penalty, `w` the weights.  At the largest bandwidths the link is nearly a
# line, so on small samples the rule falls back to a nearly linear, sparse
# index when the data support nothing more.
choose_1se_point <- function(cvm, usable, limit, best, e2, w) {
  ok <- usable & !is.na(cvm)
  j0 <- best[[2L]]
  i <- choose_point(cvm[, j0, drop = FALSE], ok[, j0, drop = FALSE], limit)[[1L]]
  J <- j0
  base <- e2[[j0]]
  if (is.null(base)) return(c(row = i, col = J))
  for (j in seq_len(ncol(cvm))[-seq_len(j0)]) {
    if (!ok[i, j] || cvm[i, j] > limit || is.null(e2[[j]])) next
    dd <- e2[[j]][, i] - base[, i]
    # An observation the candidate cannot predict (an infinite error where
    # its fit interpolates) rules it out.
    if (any(is.infinite(dd) & w > 0)) next
    d <- weighted_error(dd, w)
    if (is.finite(d$cvm) && d$cvm <= (if (is.finite(d$cvsd)) d$cvsd else 0)) J <- j
  }
  c(row = i, col = J)
}

# Whether bandwidth h makes the link of an index of spread sd_u nearly a
# line: the kernel weights of two points two spreads apart (most of the
# data) are within 12% of each other, so that every local line is nearly
# the one global line.  Beyond it a larger bandwidth changes little.
nearly_linear <- function(h, sd_u) is.finite(sd_u) && sd_u > 0 && h >= 4 * sd_u

# A warning when the min choice lies on the edge of its grid: at the
# smallest or largest bandwidth (unless the largest makes the link nearly
# a line, the linear end beyond which the fit does not change), or at the
# smallest penalty.  sd_u is the spread of the index of the unpenalised
# direction.
edge_warning <- function(best, penalty, h, method, sd_u = NA_real_, p = 1L,
                         n = Inf, dense_cut = FALSE) {
  edges <- character()
  if (length(h) > 1L && best[2L] == 1L)
    edges <- c(edges, paste0("the smallest bandwidth (h = ", signif(h[1L], 3), ")"))
  if (length(h) > 1L && best[2L] == length(h) &&
      !nearly_linear(h[length(h)], sd_u))
    edges <- c(edges, paste0("the largest bandwidth (h = ", signif(h[length(h)], 3), ")"))
  # The default penalty grid ends at a fraction 1e-3, where the fit is
  # practically unpenalised; a choice there is on the edge only of a grid
  # that stops short of that, or when p >= n - 1, where the unpenalised
  # fit is not determined and smaller penalties give other fits.
  # A grid cut where the fits grew dense ends there by design (the
  # selection warning speaks of a dense choice).
  if (method != "sim" && length(penalty) > 1L && best[1L] == length(penalty) &&
      !dense_cut && (penalty[length(penalty)] > 2e-3 || p >= n - 1L))
    edges <- c(edges, paste0("the smallest penalty (", signif(penalty[length(penalty)], 3), ")"))
  if (length(edges))
    warning("cv.sindex: the min choice lies on the edge of the grid, at ",
            paste(edges, collapse = " and "), "; the best point may lie ",
            "beyond it: widen the grid (`h`, `h_mult` or `penalty`)",
            call. = FALSE)
}

# The paths and errors at bandwidth h[j]: the unpenalised fit at h from the
# common start, the penalty scale and the path along the penalty fractions;
# then the leave-one-out errors of the link of every fit, or the errors of
# the fits to the other folds, which walk the same absolute levels (scaled
# by their share of the weight, since the sums of the normal equations grow
# with it) from their own unpenalised fit, started from fold_starts().  Runs on the workers of a
# parallel backend, so it keeps errors and warnings as text.
cv_h_job <- function(j, job) {
  prob <- job$prob
  prob$h <- job$h[j]
  prob$workspace <- engine_workspace(prob)
  on.exit(engine_workspace_free(prob$workspace), add = TRUE)
  K <- length(job$penalty)
  out <- list(cvm = rep(NA_real_, K), cvsd = rep(NA_real_, K),
              nfinite = rep(0L, K), nzero = rep(NA_integer_, K),
              status = rep("failed", K), message = rep("", K), beta = NULL,
              info = NULL, level_max = NA_real_, omega = NULL, h = prob$h)
  where <- function(f = NULL) paste0("h = ", signif(prob$h, 4),
                                     if (!is.null(f)) paste0(", fold ", f))
  r <- if (!is.null(job$full)) job$full[[j]] else
    tryCatch(quiet(cv_path(prob, job$start, job$penalty, job$adaptive,
                           job$relax)),
             error = function(e) e)
  if (inherits(r, "error")) {
    out$message[] <- paste0(where(), ": ", conditionMessage(r))
    return(out)
  }
  out[c("beta", "relaxed", "info", "level_max", "omega")] <-
    r[c("beta", "relaxed", "info", "level_max", "omega")]
  out$nzero <- as.integer(colSums(r$relaxed != 0))
  ok <- r$info$converged
  out$status <- ifelse(ok, "ok", "unconverged")
  out$message <- ifelse(ok, "", paste0(where(), ": the fit did not converge"))
  if (is.null(job$foldid)) {
    loo <- path_loo(r$prob, r$relaxed, error = joint_loo)
    for (k in seq_len(K)) {
      e <- loo[[k]]
      out$cvm[k] <- e$cvm
      out$cvsd[k] <- e$cvsd
      out$nfinite[k] <- e$nfinite
    }
    out$e2 <- vapply(loo, `[[`, double(nrow(prob$x)), "e2")
    return(out)
  }
  n <- nrow(prob$x)
  E2 <- matrix(NA_real_, n, K)
  for (f in unique(job$foldid)) {
    test <- job$foldid == f
    # The fold's problem is the job's, with unit penalty weights: the
    # adaptive weights of the full path were fitted to every row, and the
    # fold finds its own.
    sub <- prob
    sub$x <- prob$x[!test, , drop = FALSE]
    sub$y <- prob$y[!test]
    sub$w <- prob$w[!test]
    # The fits of a fold serve only its predictions: a direction to 1e-3
    # changes them by far less than their error.
    sub$tol <- max(prob$tol, ctl(prob)$fold_tol)
    share <- sum(sub$w) / sum(prob$w)
    # Each fold walks from its own unpenalised fit, from a start found on
    # its own rows: the unpenalised fit to all rows has fitted the held-out
    # fold too, and when p >= n it interpolates it, so that a fold's dense
    # fits started there would predict it far better than any fit of its own.
    fs <- job$fold_pre[[as.character(f)]] %||% job$fold_start[[as.character(f)]]
    rf <- if (inherits(fs, "error")) fs else
      tryCatch(quiet(cv_path(sub, fs, job$penalty, job$adaptive,
                             job$relax, levels = r$levels * share,
                             level_max = r$level_max * share,
                             h_base = job$h_base)),
               error = function(e) e)
    if (inherits(rf, "error")) {
      bad <- out$status != "failed"
      out$status[] <- "failed"
      out$message[bad] <- paste0(where(f), ": ", conditionMessage(rf))
      next
    }
    unconv <- !rf$info$converged & out$status == "ok"
    out$status[unconv] <- "unconverged"
    out$message[unconv] <- paste0(where(f), ": the fit did not converge")
    for (k in seq_len(K)) {
      b <- rf$relaxed[, k]
      E2[test, k] <- (prob$y[test] - predict_index(rf$prob, b,
                       prob$x[test, , drop = FALSE]))^2
    }
  }
  for (k in seq_len(K)) {
    e <- weighted_error(E2[, k], prob$w)
    out$cvm[k] <- e$cvm
    out$cvsd[k] <- e$cvsd
    out$nfinite[k] <- e$nfinite
  }
  out$e2 <- E2
  out
}

# The path that the folds of the default design score: the one that a
# default sindex() fit walks, at the bandwidth it settles on.  That
# bandwidth is chosen on all rows by leave-one-out errors, first for the
# unpenalised direction and then for the support selected (base_fit(),
# penalised_fit() and shared_bandwidth()); the leave-one-out errors of a
# smoother are nearly unbiased for its prediction error at a fixed
# direction, and only the penalty, which decides what the direction keeps
# and is where those errors are optimistic, is left to the folds.  The
# folds then walk one path each, not one per bandwidth of a grid.  Given
# penalty fractions other than the default path's are walked at that
# bandwidth, from the same unpenalised direction.  The directions are those
# of the walk, at the tolerance of a choice; the fits chosen are finished
# at `tol` (cv_point_fit()).
#
# With at least half as many candidates as observations the path is cut
# after its first fit with more than min(n, p) / 2 variables (as glmnet
# stops its path at `dfmax`): beyond it the direction has enough free
# coefficients to fit the noise, the fits there are never the ones to keep
# (sindex() warns when it chooses one), and walking the folds' paths down
# to dense fits is most of the cost of a cross-validation at p >= n.
# `fit`, a default fit already made on these rows (fit_path()), is reused
# rather than made again.  Returns the paths (one or two, in the form of
# cv_path(), each with its problem), their bandwidths and the number of
# levels kept.
auto_path <- function(prob, base, penalty, control, given_penalty,
                      fit = NULL, linear_mult = 32) {
  beta_u <- base$fit$beta
  sel <- fit_path(prob, fit)
  if (is.null(sel)) {
    q <- prob
    q$h <- base$h
    sel <- penalised_fit(q, beta_u, NULL, control$adaptive, control$relax,
                         h_free = TRUE)
  }
  pq <- sel$prob
  path <- sel$path
  # A path at another bandwidth keeps the penalty weights found at the
  # fit's (as the folds do, fold_weights_job()).
  walk <- function(h) {
    q <- pq
    q$h <- h
    b0 <- beta_u * (pq$omega > 0)
    wp <- path_fits(q, if (any(b0 != 0)) unit(b0) else beta_u, penalty, FALSE,
                    control$relax, walk_tol = control$choice_tol)
    list(beta = wp$beta, relaxed = wp$relaxed, info = wp$info,
         level_max = wp$level_max, omega = wp$omega, levels = wp$levels,
         prob = wp$prob)
  }
  r <- if (given_penalty && !isTRUE(all.equal(penalty, path$fraction))) walk(pq$h)
  else list(beta = path$beta, relaxed = path$relaxed, info = path$info,
            level_max = path$level_max, omega = path$omega, levels = path$level,
            prob = pq)
  paths <- list(r)
  h_lin <- linear_mult * base$h
  if (h_lin > pq$h && linear_contender(pq, sel$fit, r, h_lin)) {
    lin <- tryCatch(walk(h_lin), sparseindex_error = function(e) NULL)
    if (!is.null(lin)) paths[[2L]] <- lin
  }
  K <- length(penalty)
  nobs <- sum(prob$w > 0)
  p <- ncol(prob$x)
  cut <- K
  if (2 * p >= nobs) {
    first_dense <- function(r) {
      over <- which(colSums(r$relaxed != 0) > min(nobs, p) / 2)
      if (length(over)) over[1L] else K
    }
    cut <- max(min(vapply(paths, first_dense, 1L)), min(2L, K))
  }
  paths <- lapply(paths, function(r) {
    r$base <- beta_u
    if (cut < K) {
      keep <- seq_len(cut)
      r$beta <- r$beta[, keep, drop = FALSE]
      r$relaxed <- r$relaxed[, keep, drop = FALSE]
      r$info <- r$info[keep, , drop = FALSE]
      r$levels <- r$levels[keep]
    }
    r
  })
  paths <- lapply(paths, function(r) {
    r$prob$workspace <- NULL
    r
  })
  list(paths = paths, h = vapply(paths, function(r) r$prob$h, 0), cut = cut)
}

# The path of a default sindex() fit already made on these rows at these
# weights (the robust fit of the cross-validation, whose last pass is the
# least-squares fit without its gross errors), in the form penalised_fit()
# returns; NULL when there is none to reuse: no fit, a fit tuned on a
# subsample, or one whose path was walked at another bandwidth.
fit_path <- function(prob, fit) {
  if (is.null(fit) || is.null(fit$path) || !is.null(fit$tuning) ||
      nrow(fit$x) != nrow(prob$x) || !isTRUE(fit$path$h == fit$h) ||
      !identical(fit$method, prob$method))
    return(NULL)
  pq <- prob
  pq$h <- fit$h
  pq$omega <- unname(fit$path$omega)
  list(prob = pq, path = fit$path,
       fit = list(beta = unname(fit$beta), zero = isTRUE(fit$zero)))
}

# Whether the nearly linear end of the bandwidths, h_lin (32 times the
# unpenalised fit's bandwidth, where the local lines are nearly one line),
# joins the bandwidth of the default fit in the folds.  The leave-one-out
# choice of a bandwidth is noisy on small samples, and on some (UScrime's
# 38-row folds) the default fit settles on a small bandwidth, or the
# constant model, where a nearly linear index on a few variables predicts
# far better; the folds then compare the two.  Where the data show a
# curved link clearly, the linear end is left out: every support of the
# path (up to ten, none larger than both the fit and min(n, p) / 2),
# refitted without penalty at h_lin, has a leave-one-out error (charging
# for the direction) above the fit's by more than two standard errors of
# the paired differences, observation by observation.  The fit's support
# is asked first, then the path's others: on 25 rows the fit may keep 10 variables
# at a small bandwidth where a linear index on two predicts better.  A
# constant model always asks.
linear_contender <- function(prob, fit, path, h_lin, max_supports = 10L) {
  if (is.null(fit) || isTRUE(fit$zero) || all(fit$beta == 0)) return(TRUE)
  e0 <- joint_loo(prob, fit$beta)
  # The refits serve a comparison of errors: to 1e-3 is enough.
  q <- loose(prob, ctl(prob)$fold_tol)
  q$h <- h_lin
  B <- cbind(fit$beta, path$relaxed)
  nz <- colSums(B != 0)
  keep <- nz > 0 & nz <= max(nz[1L], min(sum(prob$w > 0), nrow(B)) / 2)
  keys <- apply(B != 0, 2L, function(s) paste(which(s), collapse = ","))
  cols <- which(keep & !duplicated(keys))
  if (length(cols) > max_supports)
    cols <- cols[unique(round(seq(1, length(cols), length.out = max_supports)))]
  for (k in cols) {
    rl <- tryCatch(relaxed_fit(q, B[, k]),
                   sparseindex_error = function(e) NULL)
    if (is.null(rl) || isTRUE(rl$zero)) next
    d <- weighted_error(joint_loo(q, rl$beta)$e2 - e0$e2, prob$w)
    if (!(is.finite(d$cvm) && is.finite(d$cvsd) && d$cvm > 2 * d$cvsd))
      return(TRUE)
  }
  FALSE
}

# The start of every fold's path: the user's `init` (fitted to no data), or
# the unpenalised direction fitted to the fold's training rows alone from
# the usual candidate starts, at the bandwidth h0 of the full data's
# unpenalised fit.  A fold whose start cannot be found keeps the error,
# and its grid points fail with its message.  NULL for leave-one-out.
fold_starts <- function(prob, foldid, init, h0, raced_only = FALSE) {
  if (is.null(foldid)) return(NULL)
  folds <- unique(foldid)
  out <- lapply(folds, function(f) {
    if (!is.null(init)) return(init)
    keep <- foldid != f
    sub <- prob
    sub$x <- prob$x[keep, , drop = FALSE]
    sub$y <- prob$y[keep]
    sub$w <- prob$w[keep]
    # The race among the candidate starts picks the basin of the criterion
    # (with an even link the candidates can lead to different fits: taking
    # the kind that won on all rows without a race on the fold's rows left
    # the folds of a u^2 design in a poor basin).  The default design then
    # converges the winner once, at h0, for every bandwidth it walks
    # (fold_weights_job()), so the race's winner is finished here with one
    # iteration only; a grid's folds start every bandwidth from the winner
    # finished at h0.
    if (raced_only) sub$maxit <- 1L
    tryCatch(quiet(base_fit(sub, NULL, h0))$fit$beta, error = function(e) e)
  })
  names(out) <- as.character(folds)
  out
}

# The unpenalised fit and the adaptive penalty weights of fold i of the
# default design, found once and used at every bandwidth the fold walks:
# the unpenalised direction at the bandwidth h_base of the full data's (as
# base_fit() fits it there), and the weights from the first lasso path at
# the default fit's bandwidth (job$h[1]), as the full data's path finds
# them.  The path at the nearly linear bandwidth keeps these weights, as
# the full data's path there keeps the full data's, so that the folds
# refit the estimator of the full data; the first path, down to dense fits
# when p >= n, is the costly part of a fold's work.  With adaptive = FALSE
# the weights are all 1.  Runs on the workers of a parallel backend.
fold_weights_job <- function(i, job) {
  f <- job$folds[i]
  fs <- job$fold_start[[as.character(f)]]
  if (inherits(fs, "error")) return(fs)
  test <- job$foldid == f
  sub <- job$prob
  sub$x <- sub$x[!test, , drop = FALSE]
  sub$y <- sub$y[!test]
  sub$w <- sub$w[!test]
  sub$tol <- max(sub$tol, ctl(sub)$fold_tol)
  sub$workspace <- engine_workspace(sub)
  on.exit(engine_workspace_free(sub$workspace), add = TRUE)
  tryCatch(quiet({
    bp <- sub
    bp$h <- job$h_base
    bp$method <- if (ncol(sub$x) < nrow(sub$x) - 1L) "sim" else "smave"
    lev0 <- if (bp$method == "sim") 0 else 1e-2 * zero_level(bp, fs)
    b <- fit_level(bp, lev0, fs)
    if (b$zero) stop_arg("the unpenalised direction is zero")
    out <- list(beta_u = b$beta, omega = rep(1, ncol(sub$x)), beta_w = b$beta)
    if (job$adaptive) {
      q <- sub
      q$h <- job$h[1L]
      aw <- adaptive_weights(q, b$beta)
      out$omega <- aw$omega
      out$beta_w <- aw$beta
    }
    out
  }), error = function(e) e)
}

# Evaluates an expression with its warnings muffled (cross-validation
# reports convergence through the status of each grid point).
quiet <- function(expr) withCallingHandlers(expr, warning = function(w)
  invokeRestart("muffleWarning"))

# The path of one problem at its bandwidth: the unpenalised fit from
# `start`, then for the sparse methods the fits along the penalty fractions
# (or at the given absolute levels) as sindex() walks them, with adaptive
# weights and relaxed refits.  Returns the directions (beta penalised,
# relaxed refitted), the per-level information, the levels and the problem
# with its weights.
cv_path <- function(prob, start, penalty, adaptive, relax = TRUE, levels = NULL,
                    level_max = Inf, walk_tol = prob$tol, h_base = NULL) {
  if (is.list(start)) {
    # Prepared by fold_weights_job(): the unpenalised direction and the penalty
    # weights, found once for every bandwidth the fold walks.
    prob$omega <- start$omega
    wp <- path_fits(prob, start$beta_w, penalty, FALSE, relax, levels = levels,
                    level_max = level_max, walk_tol = walk_tol)
    return(list(beta = wp$beta, relaxed = wp$relaxed, info = wp$info,
                level_max = wp$level_max, omega = wp$omega, prob = wp$prob,
                levels = wp$levels, base = start$beta_u))
  }
  base_prob <- prob
  if (!is.null(h_base)) base_prob$h <- h_base
  base_prob$method <- if (ncol(prob$x) < nrow(prob$x) - 1L) "sim" else "smave"
  base_prob$omega <- rep(1, ncol(prob$x))
  lev0 <- if (base_prob$method == "sim") 0 else 1e-2 * zero_level(base_prob, start)
  b <- fit_level(base_prob, lev0, start)
  if (b$zero) stop_arg("the unpenalised direction is zero")
  if (prob$method == "sim") {
    info <- data.frame(zero = FALSE, converged = b$converged,
                       iterations = b$iterations, change = b$change,
                       crit = b$crit, damped = isTRUE(b$damped))
    return(list(beta = matrix(b$beta), relaxed = matrix(b$beta), info = info,
                level_max = NA_real_, omega = prob$omega, prob = prob,
                levels = 0, base = b$beta))
  }
  wp <- path_fits(prob, b$beta, penalty, adaptive, relax, levels = levels,
                  level_max = level_max, walk_tol = walk_tol)
  list(beta = wp$beta, relaxed = wp$relaxed, info = wp$info,
       level_max = wp$level_max, omega = wp$omega, prob = wp$prob,
       levels = wp$levels, base = b$beta)
}

# The link of a fit (direction b on problem prob) at new standardised
# predictors xnew, on the standardised response; the zero direction
# predicts the weighted mean.
predict_index <- function(prob, b, xnew) {
  if (all(b == 0)) return(rep(sum(prob$w * prob$y) / sum(prob$w), nrow(xnew)))
  u <- drop(prob$x %*% b)
  link_at(u, prob$y, prob$w, prob$h, drop(xnew %*% b), engine = prob$engine,
          workspace = prob$workspace)$level
}

# The further arguments of sindex() that every fit of the grid takes,
# checked once before the grid is run, so that a bad one is named as such
# rather than as the failure of every fit.
check_fit_args <- function(dots, p) {
  if (!is.null(dots[["init"]])) check_init(dots[["init"]], p)
  if (!is.null(dots[["standardize"]])) check_flag(dots[["standardize"]], "standardize")
  if (!is.null(dots[["adaptive"]])) check_flag(dots[["adaptive"]], "adaptive")
  if (!is.null(dots[["relax"]])) check_flag(dots[["relax"]], "relax")
  if (!is.null(dots[["tol"]])) check_scalar(dots[["tol"]], "tol", positive = TRUE)
  if (!is.null(dots[["maxit"]])) check_count(dots[["maxit"]], "maxit")
  if (!is.null(dots[["engine"]]))
    check_choice(dots[["engine"]], c("auto", "exact", "fast"), "engine")
  invisible(NULL)
}

# The record of a bandwidth whose job stopped outside its own checks.
failed_h_job <- function(job, j, error) {
  K <- length(job$penalty)
  list(cvm = rep(NA_real_, K), cvsd = rep(NA_real_, K), nfinite = rep(0L, K),
       nzero = rep(NA_integer_, K), status = rep("failed", K),
       message = rep(paste0("h = ", signif(job$h[j], 4), ": ",
                            error %||% "the job failed"), K),
       beta = NULL, relaxed = NULL, info = NULL, level_max = NA_real_,
       omega = NULL, h = job$h[j])
}

# Stops when every grid point failed; warns about failed and unconverged
# grid points (they are never chosen) and observations left out of the
# errors.
report_grid_conditions <- function(status, message, nfinite, n) {
  failed <- status == "failed"
  if (all(failed))
    stop_arg("cv.sindex: every fit of the grid failed; ", message[1L])
  if (any(failed))
    warning("cv.sindex: ", sum(failed), " of ", length(status), " grid points ",
            "failed and are not chosen; first at ", message[failed][1L],
            call. = FALSE)
  short <- !failed & nfinite < n & nfinite > 0
  if (any(short))
    warning("cv.sindex: at ", sum(short), " grid point(s) some predictions ",
            "are not finite (kernel weights underflow); up to ",
            n - min(nfinite[short]), " of ", n,
            " observations are left out of the error", call. = FALSE)
}

# The "sindex" fit at grid point (hv, pv) of a cross-validation, built from
# the path of its bandwidth: the relaxed direction at the penalty, finished
# as sindex() finishes a fit.
cv_point_fit <- function(out, hv, pv, call, formula = FALSE, mf_info = NULL) {
  j <- match(hv, out$h)
  k <- match(pv, out$penalty)
  r <- out$paths[[j]]
  if (is.null(r$relaxed))
    stop_arg("cv.sindex: the fit at h = ", signif(hv, 4), " failed: ",
             out$message[k, j])
  prob <- out$prob
  prob$h <- hv
  prob$omega <- r$omega
  fr <- list(beta = r$relaxed[, k], converged = r$info$converged[k],
             iterations = r$info$iterations[k], change = r$info$change[k],
             zero = r$info$zero[k], damped = r$info$damped[k])
  # The path of the default design was walked at the tolerance of a
  # choice; the fit chosen is finished at `tol` from its direction there.
  if (identical(out$bandwidth, "fit") && !isTRUE(fr$zero)) {
    lev <- pv * r$level_max
    b <- tryCatch(fit_level(prob, lev, r$beta[, k]),
                  sparseindex_error = function(e) NULL)
    if (!is.null(b) && !isTRUE(b$zero)) {
      rb <- if (isTRUE(out$control$relax)) relaxed_fit(prob, b$beta) else b
      fr <- list(beta = rb$beta, converged = b$converged && rb$converged,
                 iterations = b$iterations, change = b$change, zero = FALSE,
                 damped = isTRUE(b$damped) || isTRUE(rb$damped))
      r$beta[, k] <- b$beta
      r$relaxed[, k] <- rb$beta
    }
  }
  res <- list(prob = prob, path = if (out$method != "sim") list(
    fraction = out$penalty, level = out$penalty * r$level_max, beta = r$beta,
    relaxed = r$relaxed, info = r$info, cvm = out$cvm[, j], cvsd = out$cvsd[, j],
    chosen = k, level_max = r$level_max, omega = r$omega))
  # The estimator of the grid's fits, made on all rows: a bootstrap of this
  # fit refits the same one.
  control <- out$control
  control$tune_rows <- Inf
  fit <- suppressMessages(finish_fit(fr, prob, out$problem, out$base, res,
                                     fit_call(call, out$method, hv, pv, formula),
                                     out$method, penalty = pv,
                                     weights = out$fit_args$dots$weights,
                                     control = control))
  fit$robustness <- out$robustness
  if (!is.null(mf_info)) fit[names(mf_info)] <- mf_info
  fit
}

# Adds the fits at the two choices, built from the paths of the grid.  Their
# directions are oriented by the rule of sindex(); when the link cannot fix
# the sign of the 1se fit, it follows the min fit's.
final_fits <- function(out, call, formula, mf_info = NULL) {
  out$formula <- formula
  out$mf_info <- mf_info
  out$fit <- cv_point_fit(out, out$h.min, out$penalty.min, call, formula, mf_info)
  out$fit.1se <- if (out$h.1se == out$h.min && out$penalty.1se == out$penalty.min)
    out$fit else {
      f1 <- cv_point_fit(out, out$h.1se, out$penalty.1se, call, formula, mf_info)
      if (sum(f1$beta * out$fit$beta) < 0 && link_sign_weak(f1)) f1 <- flip_fit(f1)
      f1
    }
  # The problem's predictors are those of `problem`; keep one copy.
  out$prob$x <- NULL
  out
}

# Whether the link of a fit leaves its sign to the tie-break rule.
link_sign_weak <- function(fit) {
  s <- fit$slope[is.finite(fit$slope)]
  !(sum(abs(s)) > 0 && abs(sum(s)) > 0.1 * sum(abs(s)))
}

flip_fit <- function(fit) {
  fit$beta <- -fit$beta
  fit$coefficients <- -fit$coefficients
  fit$index <- -fit$index
  fit$slope <- -fit$slope
  fit
}

#' @rdname cv.sindex
#' @param formula for the formula method, a model formula such as
#'   \code{y ~ .} (given first, or by name as for \code{\link{sindex}}).
#' @param data for the formula method, a data frame with the variables of
#'   the formula.
#' @param subset,na.action as for \code{\link{sindex}}: the observations to
#'   use and what to do with missing values.
#' @export
cv.sindex.formula <- function(formula, data = NULL, subset, na.action, ...,
                              weights = NULL) {
  call <- match.call()
  call[[1L]] <- quote(cv.sindex)
  mf <- match.call(expand.dots = FALSE)
  m <- match(c("formula", "data", "subset", "na.action", "weights"), names(mf), 0L)
  mf <- mf[c(1L, m)]
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  if (!missing(subset)) {
    s <- eval(substitute(subset), data, parent.frame())
    if (!is.logical(s) && !is.numeric(s))
      stop_arg("`subset` must be logical or numeric (give the method by name: ",
               "`method = ...`)")
  }
  mf <- eval(mf, parent.frame())
  mt <- attr(mf, "terms")
  check_formula_terms(mt)
  binary <- identical(list(...)[["family"]], "binomial")
  d <- model_xy(mf, binary = binary)
  # The model matrix goes through the default method, which sets the grid,
  # the folds and every default; only the fits at the two choices are made
  # again here, to carry the terms, levels and contrasts that let them
  # predict from new data frames.
  out <- cv.sindex.default(d$x, d$y, ..., weights = stats::model.weights(mf))
  out$call <- call
  if (binary) return(binomial_cv_formula(out, mt, mf, d$x))
  out$prob$x <- out$problem$x
  info <- list(terms = mt, xlevels = .getXlevels(mt, mf),
               contrasts = attr(d$x, "contrasts"),
               na.action = attr(mf, "na.action"))
  final_fits(out, call, formula = TRUE, mf_info = info)
}

# The fit at grid point (h, penalty) of a cross-validation, from the path
# of its bandwidth (the fit the cross-validation scored).
cv_refit <- function(object, h, penalty) {
  object$prob$x <- object$problem$x
  cv_point_fit(object, h, penalty, object$call, isTRUE(object$formula),
               object$mf_info)
}
