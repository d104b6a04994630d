# The seam between the fitting functions and the compiled sums: everything a
# fit needs from the kernel on the index goes through engine_step() (local
# lines, their criterion and the normal equations of the index step) and
# engine_link() (the link at new points).
#
# Observation weights w enter as row duplication would: the local fit centred
# at observation j weighs observation i by w_i K_ij, with
# K_ij = exp(-(u_i - u_j)^2 / (2 h^2)) (K_jj = 1, or 0 when observation j is
# left out of its own fit), normalised to sum 1 over i; and the criterion and
# the normal equations weigh the fit centred at j by w_j:
#   Q(beta) = sum_j w_j sum_i W_ij (y_i - a_j - b_j (x_i - x_j)'beta)^2,
#   W_ij = w_i K_ij / sum_l w_l K_lj.
# With unit weights this is the criterion of the library's whole iterations.
#
# Two compiled engines compute these sums (src/engine, src/fast; the
# formulas are in their opening comments):
#   "exact": the n x n kernel once per call, every sum term by term; memory
#            8 n^2 bytes, refused above getOption("sparseindex.exact_max_bytes")
#            (default the smaller of 4 GB and 60% of the available memory);
#   "fast":  a one-dimensional fast Gauss transform, time and memory linear in
#            n; every kernel value of an expansion within a relative 1e-13 of the
#            exact one, and so every kernel sum within 1e-10 of the exact sum
#            relative to the sum of its absolute terms (the bound proved in
#            src/fast; bench/fast-accuracy.R measures at most 4e-14), plus
#            terms below e^-50 of the weights
#            beyond the cut-off of 10 h: a fit with no observation within
#            10 h of its centre (leave-one-out at an isolated point) gets no
#            weight (level NaN) where the exact engine rests it on weights
#            below e^-50.
# Both run on si_threads() threads with the same results for any count, and
# stop on a user interrupt.  engine_step_reference() is the plain R form on
# the library's half-steps, kept to check the engines against.

# One link half-step at the index u and, with normal = TRUE, the normal
# equations of the index half-step that follows it (reference form: the n x n
# weights in R, the library's half-steps on them).  `level` NULL gives
# least-squares local lines (a slope that is not finite where a local fit has
# no spread); a number gives lasso-shrunk local slopes at that level, on the
# scale of the normalised weights (slope 0 where a fit has no spread).
# Returns a, b, rss (the weighted sum over j of the local residual sums of
# squares, sum_j w_j sum_i W_ij (y_i - a_j - b_j (u_i - u_j))^2), sumb
# (sum_j w_j |b_j| over the finite slopes), and G and c.
engine_step_reference <- function(u, y, X, w, h, level = NULL, selfweight = 1L,
                                  normal = TRUE) {
  n <- length(u)
  K <- exp(-0.5 / (h * h) * outer(u, u, "-")^2)
  diag(K) <- as.double(selfweight)
  W <- K * w
  W <- W / rep(colSums(W), each = n)
  lines <- if (is.null(level))
    .C("sim_beta2ab", n, 0L, y, u, W, a = double(n), b = double(n),
       NAOK = TRUE, PACKAGE = "sparseindex")
  else
    .C("plix_beta2ab", n, 0L, y, u, W, level, a = double(n), b = double(n),
       NAOK = TRUE, PACKAGE = "sparseindex")
  a <- lines$a
  b <- lines$b
  bf <- ifelse(is.finite(b), b, 0)
  R <- y - rep(a, each = n) - rep(bf, each = n) * (u - rep(u, each = n))
  rss <- sum(w * colSums(W * R^2))
  out <- list(a = a, b = b, rss = rss, sumb = sum(w * abs(bf)))
  if (normal) {
    p <- ncol(X)
    ne <- .C("cal_xwx_xwy", n, p, y, X, W * rep(w, each = n), a, b,
             G = double(p * p), c = double(p), NAOK = TRUE,
             PACKAGE = "sparseindex")
    out$G <- matrix(ne$G, p, p)
    out$c <- ne$c
  }
  out
}

# The same through a compiled engine ("exact" or "fast"), with the results of
# engine_step_reference() (to rounding for "exact"); X may be NULL when
# normal = FALSE.  `workspace` (engine_workspace(), or NULL) holds the exact
# engine's scratch across the calls of a fit; the results are the same with
# and without it, and the fast engine ignores it.
engine_step <- function(u, y, X, w, h, level = NULL, selfweight = 1L,
                        normal = TRUE, engine = "exact", workspace = NULL) {
  engine <- check_choice(engine, c("exact", "fast"), "engine")
  n <- length(u)
  u <- as.double(u); y <- as.double(y); w <- as.double(w)
  if (length(y) != n || length(w) != n)
    stop_arg("`y` and `w` must have the length of `u`, ", n)
  # normal = "lowrank": the exact engine returns M (n x n, G = Xc' M Xc,
  # see lowrank_normal()) in place of G; the fast engine returns G.
  lowrank <- identical(normal, "lowrank") && engine == "exact"
  normal <- identical(normal, "lowrank") || isTRUE(normal)
  if (normal) {
    if (is.null(dim(X))) X <- matrix(X, nrow = n)
    if (nrow(X) != n) stop_arg("`X` must have ", n, " rows, not ", nrow(X))
    if (!is.double(X)) storage.mode(X) <- "double"
  } else {
    X <- double(0)
  }
  h <- check_scalar(h, "h", positive = TRUE)
  if (!is.null(level)) level <- as.double(level)[1L]
  selfweight <- as.integer(selfweight != 0)
  threads <- engine_threads(n)
  check_workspace(workspace)
  if (engine == "exact" &&
      (n > 4096L || !is.null(getOption("sparseindex.exact_max_bytes"))))
    check_exact_memory(n, if (normal) ncol(X) else 0L)
  out <- if (engine == "exact")
    .Call("si_exact_step", u, y, X, w, h, level, selfweight,
          if (lowrank) 2L else normal, threads, workspace, PACKAGE = "sparseindex")
  else
    .Call("si_fast_step", u, y, X, w, h, level, selfweight, normal, threads,
          fast_direct(), PACKAGE = "sparseindex")
  if (isTRUE(attr(out, "interrupted"))) si_interrupt()
  out
}

# The fitted link and its slope at new index values t: the local linear
# smoother of y on the training index u with prior weights w (see
# local_linear()); inside the range of u every point gets its own local
# line, beyond it (extrapolate = TRUE) the end lines continue the curve.
# Returns list(level, slope).  `workspace` as for engine_step().
engine_link <- function(u, y, w, h, t, extrapolate = TRUE, engine = "exact",
                        workspace = NULL) {
  engine <- check_choice(engine, c("exact", "fast"), "engine")
  u <- as.double(u); y <- as.double(y); w <- as.double(w); t <- as.double(t)
  if (length(y) != length(u) || length(w) != length(u))
    stop_arg("`y` and `w` must have the length of `u`, ", length(u))
  h <- check_scalar(h, "h", positive = TRUE)
  check_workspace(workspace)
  out <- if (engine == "exact")
    .Call("si_exact_link", u, y, w, h, t, isTRUE(extrapolate),
          engine_threads(max(length(u), length(t))), workspace,
          PACKAGE = "sparseindex")
  else
    .Call("si_fast_link", u, y, w, h, t, isTRUE(extrapolate),
          engine_threads(max(length(u), length(t))),
          fast_direct(), PACKAGE = "sparseindex")
  if (isTRUE(attr(out, "interrupted"))) si_interrupt()
  out
}

# The scratch of the exact engine for the calls of one fit on problem `prob`
# (NULL for the fast engine, which needs none): an external pointer to
# compiled memory that the engine sizes on the first call, reuses in the
# following ones (growing it when a call needs more) and that holds the last
# kernel, reused when a call comes at the same index and bandwidth.  The
# memory is freed by engine_workspace_free() (called when the fit ends), else
# when the pointer is garbage collected or the session ends.  Store it as
# prob$workspace; engine_at() and loo_error() pass it on.  A freed workspace,
# or one read back from a saved object, is inert: calls then allocate their
# scratch as without one.
engine_workspace <- function(prob) {
  if (!identical(prob$engine, "exact")) return(NULL)
  .Call("si_exact_workspace", PACKAGE = "sparseindex")
}

engine_workspace_free <- function(workspace) {
  if (!is.null(workspace)) {
    check_workspace(workspace)
    .Call("si_exact_workspace_free", workspace, PACKAGE = "sparseindex")
  }
  invisible(NULL)
}

# Bytes a workspace holds and the length of the index of the kernel kept in
# it (-1: none); NA for an inert one.
engine_workspace_info <- function(workspace)
  stats::setNames(.Call("si_exact_workspace_info", workspace, PACKAGE = "sparseindex"),
                  c("bytes", "kernel_n"))

check_workspace <- function(workspace) {
  if (!is.null(workspace) && typeof(workspace) != "externalptr")
    stop_arg("`workspace` must be NULL or made by engine_workspace()")
  invisible(workspace)
}

# The fast engine sums a box of at most this many observations term by term
# and expands the larger ones; the option sparseindex.fast_direct (0: expand
# every box) lets the tests reach the expansions at small n.  Its second
# element is the number of targets a box needs for a translated polynomial,
# its third the columns per batch of the normal equations (batched by size
# otherwise: only above about 3e5 rows).  NULL: the compiled defaults.
fast_direct <- function() {
  k <- getOption("sparseindex.fast_direct")
  if (is.null(k)) NULL else as.integer(k)
}

# The engine a fit of n observations and p predictors should use: "exact"
# and "fast" as they are, "auto" the exact engine up to n = exact_rows
# (1000 by default, sindex_control(); up to there it
# is about as fast, and its sums are those of the library's routines) and
# the fast one beyond, or wherever the exact one would exceed its memory
# limit.  For the `engine` argument of the fitting functions, which call it
# before any work: the exact engine asked for where its kernel would exceed
# the limit stops here, at once, rather than at its first call on all rows
# (after the tuning on a subsample of a large fit).
engine_choice <- function(engine, n, p, exact_rows = 1000L) {
  engine <- check_choice(engine, c("auto", "exact", "fast"), "engine")
  if (engine == "exact") check_exact_memory(n, p)
  if (engine != "auto") return(engine)
  if (n <= exact_rows && exact_bytes(n, p) <= exact_max_bytes()) "exact" else "fast"
}

# The link through the library's routines, to check engine_link() against.
engine_link_reference <- function(u, y, w, h, t, extrapolate = TRUE)
  loclin_eval(u, y, h, w, t, extrapolate)

# Bytes the exact engine takes for n observations and p predictors: the
# kernel and the n x (p + 3) transforms with their copies.
exact_bytes <- function(n, p)
  8 * (as.double(n)^2 + as.double(n) * (3 * p + 24))

# The largest allocation the exact engine may make: the option
# sparseindex.exact_max_bytes, else the smaller of 4 GB and 60% of the memory
# the system reports available (/proc/meminfo, where it can be read).
exact_max_bytes <- function() {
  opt <- getOption("sparseindex.exact_max_bytes")
  if (!is.null(opt)) {
    if (!is.numeric(opt) || length(opt) != 1L || is.na(opt) || opt <= 0)
      stop_arg("the option `sparseindex.exact_max_bytes` must be a positive number")
    return(as.double(opt))
  }
  limit <- 4 * 1024^3
  avail <- tryCatch({
    info <- readLines("/proc/meminfo", warn = FALSE)
    line <- grep("^MemAvailable:", info, value = TRUE)
    if (length(line) == 1L)
      as.double(sub("^MemAvailable:[[:space:]]*([0-9]+).*", "\\1", line)) * 1024
    else NA_real_
  }, error = function(e) NA_real_, warning = function(w) NA_real_)
  if (is.finite(avail) && avail > 0) limit <- min(limit, 0.6 * avail)
  limit
}

# Stops (class sparseindex_error) before the exact engine allocates more
# than exact_max_bytes().
check_exact_memory <- function(n, p) {
  need <- exact_bytes(n, p)
  limit <- exact_max_bytes()
  if (need > limit)
    stop_arg(sprintf(paste0(
      "the exact engine needs about %.3g GB for n = %d observations (its ",
      "n x n kernel), more than the limit of %.3g GB ",
      "(option `sparseindex.exact_max_bytes`); use engine = \"fast\", whose ",
      "memory grows linearly in n"), need / 1024^3, n, limit / 1024^3))
  invisible(need)
}

# Signals a user interrupt that the compiled code saw (and stopped on,
# freeing its scratch), as R signals one itself: handlers of class
# "interrupt" see it, and without one the computation is abandoned.
si_interrupt <- function() {
  cond <- structure(class = c("interrupt", "condition"),
                    list(message = "", call = NULL))
  signalCondition(cond)
  invokeRestart("abort")
}
