# Where the engine steps of one default fit go, stage by stage.
#
#   Rscript bench/fit-steps.R [--n=300] [--p=6] [--seed=1] [--lib=PATH]
#
# The data are bench/common.R's index_data(n, p, seed) (sine link plus a
# linear term, three active variables, X ~ N(0, I)); the fit is the default
# sindex() on one thread.  Every engine_step() call of the fit is recorded
# with the pipeline stage it was made from (the outermost of the stages
# below on the call stack, and the innermost, which says what that stage
# was doing: a path walk, leave-one-out errors, ...) and its elapsed time.
# Prints the number of steps and their seconds by stage, then the time of
# the whole fit without the recording (median of 5).
args <- commandArgs(TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[length(hit)]) else default
}
n <- as.integer(opt("n", 300)); p <- as.integer(opt("p", 6))
seed <- as.integer(opt("seed", 1)); lib <- opt("lib", "")

Sys.setenv(OMP_NUM_THREADS = "1", OPENBLAS_NUM_THREADS = "1", OMP_THREAD_LIMIT = "1")
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  source(file.path(dirname(sub("^--file=", "", file_arg[1L])), "common.R"))
}, envir = globalenv())
if (nzchar(lib)) {
  suppressPackageStartupMessages(library(sparseindex, lib.loc = normalizePath(lib)))
} else use_sparseindex()
options(sparseindex.threads = 1L)

stages <- c("start_candidates", "base_fit", "adaptive_weights", "penalty_scale",
            "walk_path", "finish_level", "path_loo", "support_bandwidth",
            "joint_loo", "loo_error", "relaxed_fit")
d <- index_data(n, p, seed)
f <- function() sindex(d$X, d$y)
seconds <- time_call(f, reps = 5L, budget = 30)

ns <- asNamespace("sparseindex")
step <- ns$engine_step
rec <- new.env()
rec$rows <- list()
unlockBinding("engine_step", ns)
assign("engine_step", function(...) {
  calls <- vapply(sys.calls(), function(cl) deparse(cl[[1L]])[1L], "")
  hit <- calls[calls %in% stages]
  t0 <- now()
  out <- step(...)
  rec$rows[[length(rec$rows) + 1L]] <- data.frame(
    stage = if (length(hit)) hit[1L] else "other",
    within = if (length(hit)) hit[length(hit)] else "other", seconds = now() - t0)
  out
}, ns)
on.exit(assign("engine_step", step, ns))
invisible(f())
D <- do.call(rbind, rec$rows)
tab <- aggregate(seconds ~ stage + within, D, function(x) c(steps = length(x), sum = sum(x)))
tab <- do.call(data.frame, tab)
names(tab) <- c("stage", "within", "steps", "seconds")
tab <- tab[order(-tab$seconds), ]
cat(sprintf("default sindex(), n = %d, p = %d, seed %d: %.3f s a fit (median of %d); ",
            n, p, seed, seconds, attr(seconds, "reps")),
    sprintf("%d engine steps, %.3f s in them when recorded\n", nrow(D), sum(D$seconds)))
show(tab, "Engine steps by stage (outermost stage, and the stage within it)")
