# The control of a fit: every tuning constant of the choices a fit makes,
# held in one list that the fit keeps and that its refits (the folds of a
# cross-validation, the replicates of a bootstrap) read back.

#' Tuning constants of a fit
#'
#' Every constant that [sindex()], [cv.sindex()] and [sindex_boot()] use to
#' make their choices, in one list, as [stats::glm.control()] and
#' `mgcv::gam.control()` hold theirs.  A fit keeps the control it was made
#' with (`fit$control`); the replicates of [sindex_boot()] refit with it, so
#' that they resample the very estimator of the fit.  The defaults are
#' those the help of [sindex()] describes; most users need none of these.
#'
#' @param tol convergence tolerance on the unit direction of a fit that is
#'   returned (the largest absolute change of a coefficient).
#' @param maxit maximum number of iterations of each fit.
#' @param adaptive logical: adaptive penalty weights from a first, plain
#'   lasso path?
#' @param relax logical: refit the direction without penalty on the
#'   variables the lasso selected?  The default for [sindex()] and
#'   [cv.sindex()] alike is the lasso-shrunk direction.
#' @param tune_rows the largest number of rows on which the choices are
#'   made; larger samples are tuned on a deterministic subsample of this
#'   size and fitted on all rows.  `Inf` tunes on all rows.
#' @param choice_tol the tolerance of the fits that only serve a choice (the
#'   unpenalised seed of the sparse methods, the first path of the adaptive
#'   weights, the levels a default fit chooses among); the fit chosen is
#'   finished at `tol`.
#' @param fold_tol the tolerance of the fits of the folds of
#'   [cv.sindex()], which serve only their predictions.
#' @param scale_tol,scale_maxit the bisection for the zeroing level of the
#'   penalty counts a fit as non-zero only once it converges to `scale_tol`
#'   within `scale_maxit` iterations.
#' @param nlambda,lambda_min_ratio the default penalty path: `nlambda`
#'   fractions of the zeroing level, log-spaced from 1 down to
#'   `lambda_min_ratio`.
#' @param start_maxit iterations given to each candidate start before the
#'   best one is finished.
#' @param start_merge a start whose iterations come within this distance
#'   (the largest absolute difference of a coefficient of the unit
#'   direction, up to sign) of the direction an earlier start reached is
#'   stopped there, as a start of the same fit; 0 runs every start in full.
#' @param opg_rows the most observations (evenly spaced) on which the
#'   outer-product-of-gradients start is computed.
#' @param h_mult the one grid of bandwidth multiples of every choice of a
#'   bandwidth that a fit makes: of Silverman's rule for the bandwidth of a
#'   `"sim"` fit and of a sparse fit's selected support; the same grid up
#'   to `select_h_max` for the unpenalised fit at which the sparse methods
#'   select; and up to `large_h_max` of the bandwidth carried over from the
#'   subsample, on all rows of a sample tuned on a subsample.  Of equal
#'   errors the larger bandwidth is chosen, in every case.
#' @param select_h_max,large_h_max see `h_mult`.
#' @param h_search,descend_rows how the bandwidth choices on the rows a fit
#'   is tuned on search their grid: `"grid"` evaluates every candidate;
#'   `"descend"` starts at the reference bandwidth and goes down the side on
#'   which the leave-one-out error falls, to its first rise (the minimum of
#'   the grid when the error is unimodal along it, at about half the
#'   evaluations); `"auto"` (the default) descends in the choice of the
#'   selected support's bandwidth, each of whose candidates is a refit and
#'   the errors that charge for it, once there are `descend_rows` (200)
#'   observations, and evaluates the whole grid otherwise.  The errors of a
#'   few dozen observations are often bumpy along the grid, with a local
#'   minimum at a small bandwidth and the smallest at a large one, where a
#'   descent stops at the first (on 5-fold fits of `swiss`, out-of-sample
#'   errors 15% higher); from 200 observations on, the descent chose as the
#'   whole grid did in every fit measured (the selection designs and
#'   Boston, diabetes).  The search on all rows of a sample tuned on a
#'   subsample always descends: each candidate is a pass over every row.
#' @param joint_rows,joint_free_rows the leave-one-out errors that charge
#'   for the direction's own fit are used beyond `joint_free_rows`
#'   observations only while the direction has at least n / 50 free
#'   coefficients; otherwise those of the link are. They are computed from
#'   the engine's kernel sums in memory linear in n, at any n: `joint_rows`
#'   (which limited them when they held n x n matrices) is no longer used,
#'   and kept so that calls that set it still run.
#' @param path_errors logical: does a fit at one given `penalty` fraction
#'   record the leave-one-out errors of the path it walks to it
#'   (`fit$path$cvm`)?  No choice of such a fit uses them; the replicates of
#'   [sindex_boot()] leave them out (`NA`), which halves their cost.
#' @param penalty_start how a fit at one given `penalty` fraction with a
#'   given `init` reaches its level: `"path"` walks the default path down
#'   to it, each fit started from the one before; `"init"` starts there from
#'   `init`, as the replicates of [sindex_boot()] do from the fitted
#'   direction (within the sampling error of their own, where the path's
#'   fifteen-odd levels only lead to it).
#' @param exact_rows `engine = "auto"` takes the exact engine up to this
#'   many observations, the fast one beyond.
#' @param robust logical: fit robustly against gross errors in the
#'   response (Gaussian family)?  When some residual of the least-squares
#'   fit lies beyond `robust_c` times the median absolute residual, those
#'   observations are given weight 0 and the model is refitted, as
#'   `loess(family = "symmetric")` reweights its fits (Cleveland, 1979);
#'   otherwise the least-squares fit is kept.  See "Robustness" in
#'   [sindex()].
#' @param robust_c the rejection point, in multiples of the median absolute
#'   residual: 6, as in [stats::lowess()] and [stats::loess()], is about 4
#'   standard deviations of Gaussian errors.
#' @param robust_maxit at most this many refits, stopping once no further
#'   observation is found gross.
#' @return A list of class `"sindex_control"`.
#' @references
#' Cleveland, W. S. (1979). Robust locally weighted regression and smoothing
#' scatterplots. \emph{Journal of the American Statistical Association} 74,
#' 829--836.
#' @seealso [sindex()], [cv.sindex()].
#' @examples
#' sindex_control()$tol
#' fit <- sindex(y ~ ., data = sindex_sim,
#'               control = sindex_control(relax = TRUE))
#' fit$control$relax
#' @export
sindex_control <- function(tol = 1e-6, maxit = 100L, adaptive = TRUE,
                           relax = FALSE, tune_rows = 10000,
                           choice_tol = 1e-4, fold_tol = 1e-3,
                           scale_tol = 3e-3, scale_maxit = 12L,
                           nlambda = 20L, lambda_min_ratio = 1e-3,
                           start_maxit = 5L, start_merge = 1e-2,
                           opg_rows = 500L,
                           h_mult = c(0.5, 0.75, 1, 1.5, 2, 3, 5, 8, 16, 32),
                           select_h_max = 8, large_h_max = 2,
                           h_search = c("auto", "grid", "descend"),
                           descend_rows = 200L,
                           joint_rows = 2000L, joint_free_rows = 500L,
                           path_errors = TRUE,
                           penalty_start = c("path", "init"),
                           exact_rows = 1000L, robust = TRUE, robust_c = 6,
                           robust_maxit = 3L) {
  h_mult <- check_grid(h_mult, "h_mult", positive = TRUE)
  for (a in c("select_h_max", "large_h_max")) {
    v <- get(a)
    if (is.numeric(v) && length(v) == 1L && !is.na(v) && v < min(h_mult))
      stop_arg("`", a, "` (", v, ") is below every multiple of `h_mult`; ",
               "it must be at least ", min(h_mult))
  }
  structure(list(
    tol = check_scalar(tol, "tol", positive = TRUE),
    maxit = check_count(maxit, "maxit", min = 1L),
    adaptive = check_flag(adaptive, "adaptive"),
    relax = check_flag(relax, "relax"),
    tune_rows = check_tune_rows(tune_rows),
    choice_tol = check_scalar(choice_tol, "choice_tol", positive = TRUE),
    fold_tol = check_scalar(fold_tol, "fold_tol", positive = TRUE),
    scale_tol = check_scalar(scale_tol, "scale_tol", positive = TRUE),
    scale_maxit = check_count(scale_maxit, "scale_maxit", min = 1L),
    nlambda = check_count(nlambda, "nlambda", min = 2L),
    lambda_min_ratio = check_scalar(lambda_min_ratio, "lambda_min_ratio",
                                    positive = TRUE),
    start_maxit = check_count(start_maxit, "start_maxit", min = 1L),
    start_merge = check_scalar(start_merge, "start_merge", nonnegative = TRUE),
    opg_rows = check_count(opg_rows, "opg_rows", min = 10L),
    h_mult = h_mult,
    select_h_max = check_scalar(select_h_max, "select_h_max", positive = TRUE),
    large_h_max = check_scalar(large_h_max, "large_h_max", positive = TRUE),
    h_search = check_choice(h_search, c("auto", "grid", "descend"), "h_search"),
    descend_rows = check_count(descend_rows, "descend_rows", min = 3L),
    joint_rows = check_count(joint_rows, "joint_rows", min = 0L),
    joint_free_rows = check_count(joint_free_rows, "joint_free_rows", min = 0L),
    path_errors = check_flag(path_errors, "path_errors"),
    penalty_start = check_choice(penalty_start, c("path", "init"), "penalty_start"),
    exact_rows = check_count(exact_rows, "exact_rows", min = 0L),
    robust = check_flag(robust, "robust"),
    robust_c = check_scalar(robust_c, "robust_c", positive = TRUE),
    robust_maxit = check_count(robust_maxit, "robust_maxit", min = 1L)),
    class = "sindex_control")
}

# `tune_rows`: a number of rows of at least 500, or Inf.
check_tune_rows <- function(tune_rows) {
  if (!identical(tune_rows, Inf) &&
      (!is.numeric(tune_rows) || length(tune_rows) != 1L || is.na(tune_rows) ||
       tune_rows < 500))
    stop_arg("`tune_rows` must be a number of rows of at least 500, or Inf ",
             "(every row)")
  tune_rows
}

# The control of a fit from its arguments: `control` (a list of
# sindex_control(), or NULL for the defaults) with the settings given as
# arguments of their own (`args`, a named list of those given) put over it,
# as glm() does with its `control` and `...`.
fit_control <- function(control, args = list()) {
  if (is.null(control)) control <- sindex_control()
  if (!inherits(control, "sindex_control")) {
    if (!is.list(control))
      stop_arg("`control` must be a list made by sindex_control()")
    control <- do.call(sindex_control, control)
  }
  if (length(args)) control <- do.call(sindex_control,
                                       utils::modifyList(unclass(control), args))
  control
}

# The problem every fit works on: the standardised predictors x and
# response y (of unit spread, yscale its spread on the scale of y), the
# weights, the method, the bandwidth, the adaptive penalty weights omega,
# the engine and the control, whose tolerance and iterations the fits at
# each level read from tol and maxit (loosened there for the fits that only
# serve a choice).  sindex(), cv.sindex() and the tests build theirs here.
new_problem <- function(x, y, w = rep(1, length(y)), method = "smave",
                        h = NA_real_, omega = rep(1, ncol(x)), engine = "exact",
                        control = default_control(), yscale = 1) {
  list(x = x, y = y, w = w, h = h, method = method, omega = omega,
       engine = engine, tol = control$tol, maxit = control$maxit,
       yscale = yscale, control = control)
}

# The control of a problem (the defaults for a problem built without one,
# as some tests build them).
ctl <- function(prob) prob$control %||% default_control()

# The default control, made once.
default_control <- local({
  value <- NULL
  function() {
    if (is.null(value)) value <<- sindex_control()
    value
  }
})
