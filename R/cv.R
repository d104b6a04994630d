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
