# The loops that may run in parallel (the path fits of cross-validation,
# blocks of de-biased entries, replications of simulations) all go through
# par_lapply(): future.apply under whatever future::plan() the user has set
# (sequential unless the user chose otherwise), with future's parallel-safe
# random-number streams, so that a result does not depend on the plan, and
# progress signalled through progressr, so that the user chooses how (and
# whether) it is shown.
#
# What reaches a worker is the chunk of X it is given, the arguments in
# `...`, and FUN with its enclosing environment. FUN should therefore be a
# function defined at the top level of the package (its environment is the
# namespace, which travels as a name and is loaded on the worker), not a
# closure created inside the caller, which would carry the caller's whole
# frame (the data included) to every worker. Elements of X should hold only
# what their call needs. A function of the package is best given by its
# name: the worker then calls its own copy, loaded with the package, and
# only the name travels. A byte-compiled function of a namespace sent as an
# object costs the worker far more than its transfer, in time spent
# outside the work itself (NEWS has the figures).
#
# Arguments:
#   X, FUN, ...  as for lapply(); FUN a function, or the name of a function
#                of the package;
#   seed         future.seed: TRUE gives element i its own L'Ecuyer-CMRG
#                stream drawn from the caller's .Random.seed, so the results
#                are identical under every plan for the same set.seed();
#                FALSE when FUN draws no random numbers and the caller's
#                random-number state must not move;
#   chunk_size   elements per future (NULL: future.apply's default, one
#                chunk per worker), to balance transfer against overhead;
#   steps        progress steps signalled when an element is done (one
#                number for all elements); ignored when `inner` is TRUE;
#   inner        FUN signals progress itself: it is called as
#                FUN(x, ..., step = p), p a progressr progressor;
#   total        with `inner`, the number of steps FUN will signal in all;
#   progress     FALSE signals nothing;
#   label        the progressor's message;
#   local        TRUE runs the elements in the calling session whatever the
#                plan (a job too small to pay for sending it), with the same
#                progress signals; no random-number streams are set up, so
#                FUN must draw no random numbers.
par_lapply <- function(X, FUN, ..., seed = TRUE, chunk_size = NULL, steps = 1,
                       inner = FALSE, total = length(X), progress = TRUE,
                       label = NULL, local = FALSE) {
  # only a name goes to the workers; it is checked here
  if (is.character(FUN)) package_function(FUN) else FUN <- match.fun(FUN)
  if (!length(X)) return(list())
  p <- NULL
  if (progress) {
    nsteps <- if (inner) total else steps * length(X)
    p <- progressr::progressor(steps = nsteps,
                               message = if (is.null(label)) character() else label)
  }
  g <- par_task(FUN, p, inner, steps)
  if (local) return(lapply(X, g, ...))
  future.apply::future_lapply(X, g, ..., future.seed = seed,
                              future.chunk.size = chunk_size,
                              future.label = "mavrek-%d")
}

# The function a worker runs on each element: FUN followed by its progress
# signal. Built here, at the top level of the package, so that its
# environment holds FUN, the progressor and the step counts only.
par_task <- function(FUN, p, inner, steps) {
  if (is.character(FUN)) {
    name <- FUN
    FUN <- function(...) package_function(name)(...)
  }
  force(FUN)
  force(p)
  force(inner)
  force(steps)
  if (is.null(p)) {
    if (inner) return(function(x, ...) FUN(x, ..., step = function(...) NULL))
    return(FUN)
  }
  if (inner) return(function(x, ...) FUN(x, ..., step = p))
  function(x, ...) {
    out <- FUN(x, ...)
    p(amount = steps)
    out
  }
}

# The function of the package called `name` (an error naming it if there is
# none), looked up in the package's namespace of the session that runs it.
package_function <- function(name) {
  get(name, envir = asNamespace("mavrek"), mode = "function", inherits = FALSE)
}
