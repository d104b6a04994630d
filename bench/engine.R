# Time and memory of one fitting step (engine_step: the local lines, their
# criterion and the normal equations) through the exact and the fast
# engine, their agreement, and the thread speedup of the exact engine
# (alone, and with the workspace that the calls of a fit share).
# From the package root:
#
#   Rscript bench/engine.R [--quick]
#
# Sizes n = 10^3 ... 10^6 with p = 10 and 50 (the exact engine up to
# n = 10^4, beyond which its n x n kernel takes more than 0.8 GB; --quick:
# n up to 10^5 for the fast engine, 3000 for the exact one).  Four threads,
# except in the speedup table (1, 2 and 4 threads, exact engine, n = 5000,
# p = 10).  Peak memory is R's heap growth during the call (gc()'s "max
# used", which counts the engines' scratch, all taken from R), beyond the
# data.  The data are those of bench/common.R's index_data() at the
# bandwidth of Silverman's rule; agreement is the largest difference of
# fast and exact relative to the largest absolute value, over a, b, G, c.
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  here <- if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1L])) else "bench"
  sys.source(file.path(here, "common.R"), envir = globalenv())
})
invisible(use_sparseindex())
quick <- "--quick" %in% commandArgs(TRUE)
engine_step <- asNamespace("sparseindex")$engine_step

# Seconds (median of time_call) and peak heap growth in MB of f().
measure <- function(f, budget = 5) {
  invisible(gc(reset = TRUE))
  base <- sum(gc()[, 2L])
  f()
  peak <- sum(gc()[, 6L]) - base
  t <- time_call(f, reps = 3L, budget = budget)
  c(seconds = as.numeric(t), peak_mb = peak)
}

step_data <- function(n, p) {
  d <- index_data(n, p)
  u <- drop(d$X %*% d$beta0)
  list(u = u, y = d$y, X = d$X, w = rep(1, n), h = 1.06 * sd(u) * n^(-1 / 5))
}

rel_diff <- function(a, b) {
  fa <- is.finite(a) & is.finite(b)
  max(abs(a[fa] - b[fa])) / max(abs(b[fa]))
}

options(sparseindex.threads = 4L)
sizes_fast <- if (quick) c(1e3, 3e3, 1e4, 1e5) else c(1e3, 3e3, 1e4, 1e5, 1e6)
sizes_exact <- if (quick) c(1e3, 3e3) else c(1e3, 3e3, 1e4)
rows <- list()
for (p in c(10L, 50L)) for (n in sort(union(sizes_fast, sizes_exact))) {
  d <- step_data(n, p)
  run <- function(engine) function()
    engine_step(d$u, d$y, d$X, d$w, d$h, engine = engine)
  fast <- if (n %in% sizes_fast) measure(run("fast")) else c(seconds = NA, peak_mb = NA)
  row <- data.frame(n = n, p = p, fast_s = signif(fast[["seconds"]], 3),
                    fast_mb = round(fast[["peak_mb"]]), exact_s = NA, exact_mb = NA,
                    agreement = NA)
  if (n %in% sizes_exact) {
    exact <- measure(run("exact"))
    a <- run("exact")(); b <- run("fast")()
    row$exact_s <- signif(exact[["seconds"]], 3)
    row$exact_mb <- round(exact[["peak_mb"]])
    row$agreement <- signif(max(vapply(c("a", "b", "G", "c"),
                                       function(k) rel_diff(b[[k]], a[[k]]), 0)), 2)
  }
  rows[[length(rows) + 1L]] <- row
  print(row, row.names = FALSE)
}
steps <- do.call(rbind, rows)

# The speedup of the exact engine, on its own (every call takes its n x n
# scratch fresh from the system, page faults included) and as the calls of
# a fit make it (one workspace for all; the index moves a little between
# calls, as it does between iterations, so that no kernel is reused).
d <- step_data(5000, 10L)
ws <- asNamespace("sparseindex")$engine_workspace(list(engine = "exact"))
nudge <- 0
speed <- do.call(rbind, lapply(c(1L, 2L, 4L), function(k) {
  options(sparseindex.threads = k)
  t <- time_call(function() engine_step(d$u, d$y, d$X, d$w, d$h), reps = 3L)
  tw <- time_call(function() {
    nudge <<- nudge + 1
    engine_step(d$u * (1 + nudge * 1e-13), d$y, d$X, d$w, d$h, workspace = ws)
  }, reps = 3L)
  data.frame(threads = k, exact_s = signif(as.numeric(t), 3),
             workspace_s = signif(as.numeric(tw), 3))
}))
speed$speedup <- round(speed$exact_s[1L] / speed$exact_s, 2)
speed$speedup_workspace <- round(speed$workspace_s[1L] / speed$workspace_s, 2)

info <- machine_info()
cat("\nengine_step, 4 threads (", tree_version(), ")\n", sep = "")
print(steps, row.names = FALSE)
cat("\nexact engine, n = 5000, p = 10\n")
print(speed, row.names = FALSE)
