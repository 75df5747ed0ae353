# Argument checks of the user-facing functions: bad input stops with an R
# error that names the argument, before any compiled routine runs.

# The largest number of variables: the compiled code addresses the p^2
# entries of a p x p matrix with 32-bit positions (its own limit has the
# same value).
max_side <- 46340L

# Raise an error of class "mavrek_error" reported against the user's call.
abort <- function(msg, call) {
  stop(structure(class = c("mavrek_error", "error", "condition"),
                 list(message = msg, call = call)))
}

# A data matrix or a covariance matrix given as `x`: a numeric matrix (a
# data frame of numeric columns, or a matrix of the Matrix package, sparse
# or dense, is converted), with finite entries. The covariance matrices the
# fit works on are dense whatever the data's storage.
as_num_matrix <- function(x, arg, call, na = FALSE) {
  if (inherits(x, "Matrix")) x <- as.matrix(x)
  if (is.data.frame(x)) {
    ok <- vapply(x, function(col) is.numeric(col) || is.logical(col), NA)
    if (!all(ok)) {
      abort(sprintf("'%s' must have numeric columns only; column(s) %s are not numeric",
                    arg, paste(names(x)[!ok], collapse = ", ")), call)
    }
    x <- as.matrix(x)
  }
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    abort(sprintf("'%s' must be a numeric matrix, got %s", arg, describe(x)), call)
  }
  # (missing values in data matrices are dealt with by `use`, see
  # groups_with_missing(); infinite values never have a meaning here)
  # (first from the range, which allocates nothing of the size of x: the
  # logical matrices of the test are made only where it fails)
  r <- suppressWarnings(range(x, na.rm = na))
  if ((!na && anyNA(x)) || any(!is.finite(r))) {
    bad <- if (na) is.infinite(x) else !is.finite(x)
    if (any(bad)) {
      abort(sprintf("'%s' contains %d non-finite value(s) (%s); remove or impute them first",
                    arg, sum(bad), if (na) "Inf or -Inf" else "NA, NaN or Inf"), call)
    }
  }
  # (only where it changes the type: on a double matrix the replacement
  # returns a wrapper of the same values, whose data every compiled routine
  # would then copy before reading them)
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# What an object given as a matrix (or a list of matrices) is: NULL, its
# dimensions and type, or its kind and length.
describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.matrix(x)) return(sprintf("a %d x %d %s matrix", nrow(x), ncol(x), typeof(x)))
  if (is.data.frame(x)) {
    return(sprintf("a data frame of %d rows and %d columns", nrow(x), ncol(x)))
  }
  if (is.atomic(x) && !is.object(x)) {
    return(sprintf("%s %s vector of length %d", article(typeof(x)), typeof(x), length(x)))
  }
  if (is.list(x) && !is.object(x)) return(sprintf("a list of length %d", length(x)))
  sprintf("an object of class '%s'", class(x)[1])
}

check_scalar <- function(x, arg, call, lower = -Inf, upper = Inf,
                         whole = FALSE, open_lower = FALSE, what = NULL) {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) &&
    (if (open_lower) x > lower else x >= lower) && x <= upper &&
    (!whole || x == round(x))
  if (!ok) {
    if (is.null(what)) {
      what <- if (whole) "a whole number" else "a number"
      lo <- if (is.finite(lower)) paste(if (open_lower) ">" else ">=", format(lower))
      hi <- if (is.finite(upper)) paste("<=", format(upper))
      what <- if (is.finite(lower) && is.finite(upper) && !open_lower) {
        sprintf("%s from %s to %s", what, format(lower), format(upper))
      } else {
        paste(c(what, paste(c(lo, hi), collapse = " and ")), collapse = " ")
      }
    }
    abort(sprintf("'%s' must be %s, got %s", arg, what, describe_value(x)), call)
  }
  x
}

check_flag <- function(x, arg, call) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    abort(sprintf("'%s' must be TRUE or FALSE, got %s", arg, describe_value(x)), call)
  }
  x
}

# A value given by the user as an error shows it: NULL, a number as given
# (to 15 significant digits, so that 2.0000001 is not shown as 2, NA and
# NaN told apart), TRUE or FALSE, a string in quotes (cut after 40
# characters), up to five values of a short vector as c(...); otherwise
# what it is (its dimensions, type and length, or its class).
describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.function(x)) return("a function")
  if (is.factor(x)) {
    if (length(x) == 1L) return(sprintf("%s (a factor)", show_values(as.character(x))))
    return(sprintf("a factor of length %d", length(x)))
  }
  if (!is.atomic(x) || is.object(x)) return(describe(x))
  if (length(dim(x)) == 2L && length(x) != 1L) return(describe(x))
  n <- length(x)
  if (n == 0L) return(sprintf("an empty %s vector", typeof(x)))
  if (n > 5L) return(describe(as.vector(x)))
  vals <- show_values(x)
  if (n == 1L) vals else sprintf("c(%s)", paste(vals, collapse = ", "))
}

# The values of an atomic vector, one string each, as R prints them.
show_values <- function(x) {
  out <- rep("NA", length(x))
  ok <- !is.na(x)
  if (is.character(x)) {
    v <- x[ok]
    long <- nchar(v) > 40L
    v[long] <- paste0(substr(v[long], 1L, 37L), "...")
    out[ok] <- sprintf("\"%s\"", v)
  } else if (is.double(x) || is.complex(x)) {
    out[is.nan(x)] <- "NaN"
    out[ok] <- vapply(x[ok], function(v) format(v, digits = 15), "")
  } else {
    out[ok] <- as.character(x[ok])
  }
  out
}

# "an" before a word that starts with a vowel, else "a".
article <- function(word) if (grepl("^[aeiou]", word)) "an" else "a"

# One of a few words, as match.arg() takes it (the whole vector of choices,
# the default, is the first; an unambiguous prefix is the word), with an
# error that names the argument.
check_choice <- function(x, choices, arg, call) {
  if (identical(x, choices)) return(choices[1])
  i <- if (is.character(x) && length(x) == 1L && !is.na(x) && nzchar(x)) {
    pmatch(x, choices)
  } else NA_integer_
  if (is.na(i)) {
    abort(sprintf("'%s' must be one of %s, got %s", arg,
                  paste0("\"", choices, "\"", collapse = ", "), describe_value(x)), call)
  }
  choices[i]
}

# The two groups as covariance matrices with their sample sizes. With
# `n` NULL, x1 and x2 are data matrices (observations in rows); otherwise
# they are covariance matrices and n = c(n1, n2) are the sample sizes.
# Data matrices may hold missing values, used as `use` says (see
# groups_with_missing()); `labels` name the groups of a split by `group`.
prepare_groups <- function(x1, x2, n, call, use = "all.obs", labels = NULL,
                           form_cov = TRUE) {
  x1 <- as_num_matrix(x1, "x1", call, na = is.null(n))
  x2 <- as_num_matrix(x2, "x2", call, na = is.null(n))
  if (ncol(x1) != ncol(x2)) {
    abort(sprintf("'x1' and 'x2' must have the same number of variables (columns), got %d and %d",
                  ncol(x1), ncol(x2)), call)
  }
  p <- ncol(x1)
  if (p < 2L) abort(sprintf("at least 2 variables are needed, got %d", p), call)
  # The solver indexes vec(Delta) with 32-bit integers.
  if (p > max_side) abort(sprintf("p = %d variables is too many: p^2 must fit a 32-bit integer (p <= %d)", p, max_side), call)
  vars <- check_variable_names(x1, x2, call)
  g <- if (is.null(n)) {
    groups_from_data(x1, x2, call, use, labels, form_cov, vars)
  } else {
    groups_from_cov(x1, x2, n, call, vars)
  }
  S1 <- g$S1
  S2 <- g$S2
  d1 <- if (!is.null(g$d1)) g$d1 else diag(S1)
  d2 <- if (!is.null(g$d2)) g$d2 else diag(S2)
  check_constant_variables(d1, d2, vars, call)
  if (!is.null(S1)) {
    # (only where they differ: a replacement copies a given matrix)
    dn <- if (!is.null(vars)) list(vars, vars)
    if (!identical(dimnames(S1), dn)) dimnames(S1) <- dn
    if (!identical(dimnames(S2), dn)) dimnames(S2) <- dn
  }
  list(S1 = S1, S2 = S2, d1 = unname(d1), d2 = unname(d2), n1 = as.double(g$n1),
       n2 = as.double(g$n2), p = p, vars = vars, x1 = g$x1, x2 = g$x2,
       missing = g$missing, labels = labels, xmax = g$xmax)
}

# The variables' names (NULL when neither group names them): the same in
# both groups where both name them, every variable named, no name twice.
check_variable_names <- function(x1, x2, call) {
  nm1 <- colnames(x1)
  nm2 <- colnames(x2)
  if (!is.null(nm1) && !is.null(nm2) && !identical(nm1, nm2)) {
    abort("'x1' and 'x2' name their variables differently: give the variables in the same order in both groups", call)
  }
  vars <- if (!is.null(nm1)) nm1 else nm2
  if (!is.null(vars)) {
    if (anyNA(vars) || any(vars == "")) {
      gap <- which(is.na(vars) | vars == "")
      abort(sprintf("the variables (column names) must all be named, or none; column(s) %s have no name",
                    paste(utils::head(gap, 5), collapse = ", ")), call)
    }
    dup <- unique(vars[duplicated(vars)])
    if (length(dup)) {
      abort(sprintf("variable name(s) %s occur more than once: give every variable (column) its own name",
                    paste(utils::head(dup, 5), collapse = ", ")), call)
    }
  }
  vars
}

# The groups of two data matrices: their sample covariance matrices and
# sizes, the data themselves, and the largest absolute value of each
# variable in each group (`xmax`, which bounds the rounding errors of the
# covariances). Without form_cov (complete data, for the path from the
# data themselves) the covariance matrices are NULL and only their
# diagonals d1, d2 are formed. Variances beyond the range a fit takes are
# refused before anything is formed in the data's units.
groups_from_data <- function(x1, x2, call, use = "all.obs", labels = NULL,
                             form_cov = TRUE, vars = NULL) {
  # Covariance matrices given without their sample sizes would be taken
  # for p observations of p variables. Data never come out square and
  # symmetric; covariance matrices always do.
  for (k in 1:2) {
    x <- list(x1, x2)[[k]]
    if (looks_like_cov(x)) {
      abort(sprintf("'x%d' is square and symmetric: covariance matrices need their sample sizes, dtrace(S1, S2, n = c(n1, n2)); data matrices have observations in rows",
                    k), call)
    }
  }
  names <- if (is.null(labels)) c("'x1'", "'x2'") else sprintf("group %d (%s)", 1:2, labels)
  for (k in 1:2) {
    x <- list(x1, x2)[[k]]
    if (nrow(x) < 2L) {
      abort(sprintf("%s needs at least 2 observations (rows), got %d", names[k], nrow(x)), call)
    }
  }
  # the scale first, whatever the route: the sums below would overflow or
  # vanish beyond it
  xmax <- vector("list", 2)
  for (k in 1:2) {
    sv <- scaled_variances(list(x1, x2)[[k]])
    check_variance_range(sv$log2var, k, vars, call)
    xmax[[k]] <- sv$m
  }
  g <- groups_with_missing(x1, x2, use, call, names)
  if (!is.null(g)) return(c(g, list(xmax = xmax)))
  if (!form_cov) {
    return(list(S1 = NULL, S2 = NULL,
                d1 = colSums(centred(x1)^2) / (nrow(x1) - 1),
                d2 = colSums(centred(x2)^2) / (nrow(x2) - 1),
                n1 = nrow(x1), n2 = nrow(x2), x1 = x1, x2 = x2, xmax = xmax))
  }
  list(S1 = sample_cov(x1), S2 = sample_cov(x2), n1 = nrow(x1), n2 = nrow(x2),
       x1 = x1, x2 = x2, xmax = xmax)
}

# The groups of two covariance matrices with their sample sizes n; no data.
groups_from_cov <- function(x1, x2, n, call, vars = NULL) {
  if (!is.numeric(n) || length(n) != 2L || any(!is.finite(n)) || any(n != round(n)) || any(n < 2)) {
    abort(sprintf("'n' must hold the two sample sizes, whole numbers >= 2, got %s",
                  if (is.numeric(n) && length(n) %in% 1:10) paste(format(n), collapse = ", ")
                  else describe_value(n)), call)
  }
  S <- list(x1, x2)
  for (k in 1:2) {
    if (nrow(S[[k]]) == ncol(S[[k]])) {
      d <- diag(S[[k]])
      check_variance_range(ifelse(d > 0, log2(d), NA), k, vars, call)
    }
  }
  list(S1 = check_cov(x1, "x1", call), S2 = check_cov(x2, "x2", call),
       n1 = n[1], n2 = n[2], x1 = NULL, x2 = NULL, xmax = NULL)
}

# A constant variable leaves the quadratic part of the D-trace loss flat
# along its row and column while the linear part is not: the penalised
# loss is then unbounded below for small penalties.
check_constant_variables <- function(d1, d2, vars, call) {
  for (k in 1:2) {
    const <- which(!(list(d1, d2)[[k]] > 0))
    if (length(const)) {
      lab <- if (!is.null(vars)) vars[const] else const
      abort(sprintf("variable(s) %s constant in group %d (zero variance): remove them from both groups",
                    paste(utils::head(lab, 5), collapse = ", "), k), call)
    }
  }
  invisible(NULL)
}

looks_like_cov <- function(x) {
  nrow(x) == ncol(x) && nrow(x) >= 2L && !anyNA(x) &&
    max(abs(x - t(x))) <= 1e-10 * max(abs(x)) && all(diag(x) > 0)
}

# A covariance matrix given with its sample size: square, symmetric to
# within 1e-8 of its largest entry (then made symmetric exactly) and
# positive semi-definite to within the tolerance of psd_defect(). A matrix
# that is symmetric bit for bit is returned as it is, with no copy (it is
# its own symmetric part); otherwise one copy, (S + t(S)) / 2 formed by
# blocks of columns, with the same entries as that expression.
check_cov <- function(S, arg, call) {
  if (nrow(S) != ncol(S)) {
    abort(sprintf("'%s' must be a square covariance matrix when 'n' is given, got %d x %d",
                  arg, nrow(S), ncol(S)), call)
  }
  if (!is.double(S)) storage.mode(S) <- "double"
  f <- call_cov_check(S)
  if (f$asym > 1e-8 * f$top) {
    abort(sprintf("'%s' must be a symmetric covariance matrix when 'n' is given, got one whose largest |S - t(S)| is %.3g (of entries up to %.3g)",
                  arg, f$asym, f$top), call)
  }
  if (!f$exact) S <- symmetric_part(S)
  bad <- psd_defect(S)
  if (!is.null(bad)) {
    abort(sprintf("'%s' must be positive semi-definite (a covariance matrix): %s",
                  arg, bad), call)
  }
  S
}

# (S + t(S)) / 2 by blocks of columns: the entries of that expression,
# (s_ij + s_ji) / 2, without its p x p temporaries.
symmetric_part <- function(S, block = 256L) {
  out <- S
  p <- ncol(S)
  for (j0 in seq.int(1L, p, by = block)) {
    J <- j0:min(p, j0 + block - 1L)
    out[, J] <- (S[, J, drop = FALSE] + t(S[J, , drop = FALSE])) / 2
  }
  out
}

# NULL when the symmetric S is positive semi-definite to within rounding
# (every eigenvalue at least -1e-8 times the largest diagonal entry, up to
# a factor p), otherwise what shows it is not. A pivoted Cholesky
# factorisation S[piv, piv] = U'U stops at rank r when the largest diagonal
# entry of what is left, the Schur complement C, falls below tol; S is
# positive semi-definite within tolerance iff C is, and a positive
# semi-definite C with diagonal below tol has every entry below tol in size
# (|c_ij| <= sqrt(c_ii c_jj)), hence eigenvalues within p tol of 0. So it is
# enough to look at C's largest entry and smallest diagonal: the
# factorisation costs p^2 r / 3 and C (p - r)^2 r / 2, against the p^3 of
# an eigendecomposition; where S has full rank C is empty. The compiled
# check does both on one working copy of S, forming C by panels of
# columns.
psd_defect <- function(S) {
  p <- nrow(S)
  top <- max(diag(S), 0)
  if (!(top > 0)) {
    return(if (all(S == 0)) NULL else "its diagonal has no positive entry")
  }
  tol <- 1e-8 * top / p
  if (!is.double(S)) storage.mode(S) <- "double"
  f <- call_cov_check(S, tol)
  r <- f$rank
  if (r >= p) return(NULL)
  worst <- f$worst
  low <- f$low
  if (worst <= tol * p && low >= -tol * p) return(NULL)
  sprintf("after the first %d pivots of a Cholesky factorisation, the rest has %s",
          r, if (low < -tol * p) sprintf("a negative diagonal entry (%.3g)", low)
             else sprintf("an entry of %.3g with a diagonal below %.3g", worst, tol))
}

# The longest path. Its memory and work grow with every penalty (a sparse
# estimate each, and at least one check of the optimality conditions over
# all p^2 entries), and penalties closer than those of 10000 steps from
# lambda_max down to a tenth of it (0.023% apart) cannot be told apart by
# any selection: a longer path is refused before anything is allocated.
max_penalties <- 10000L

# A decreasing vector of positive penalties, at most max_penalties of them.
check_lambda <- function(lambda, call) {
  if (is.numeric(lambda) && length(lambda) > max_penalties) {
    abort(sprintf("'lambda' must hold at most %d penalties (the longest path), got %.0f",
                  max_penalties, as.numeric(length(lambda))), call)
  }
  if (!is.numeric(lambda) || length(lambda) < 1L || any(!is.finite(lambda))) {
    abort(sprintf("'lambda' must be a vector of positive finite numbers, got %s",
                  if (is.numeric(lambda) && length(lambda))
                    sprintf("%d value(s) NA, NaN or infinite", sum(!is.finite(lambda)))
                  else describe_value(lambda)), call)
  }
  if (any(lambda <= 0)) {
    abort(sprintf("'lambda' must be positive, got %s", describe_value(min(lambda))), call)
  }
  sort(unique(as.double(lambda)), decreasing = TRUE)
}

# Entries of Delta as a two-column matrix of 1-based (row, column) pairs,
# given as positions or, when the variables are named, as a two-column
# character matrix of variable names.
check_entries <- function(entries, p, call, vars = NULL, arg = "entries") {
  if (is.data.frame(entries)) {
    chr <- vapply(entries, function(col) is.character(col) || is.factor(col), NA)
    entries <- if (any(chr)) as.matrix(data.frame(lapply(entries, as.character))) else as.matrix(entries)
  }
  if ((is.numeric(entries) || is.character(entries)) && !is.matrix(entries) &&
      length(entries) == 2L) {
    entries <- matrix(entries, 1L)
  }
  if (is.character(entries) && is.matrix(entries) && ncol(entries) == 2L) {
    if (is.null(vars)) {
      abort(sprintf("'%s' names variables but the fit's variables have no names: give (row, column) positions", arg), call)
    }
    pos <- match(entries, vars)
    if (anyNA(pos)) {
      abort(sprintf("'%s' names variable(s) not in the fit: %s", arg,
                    paste(utils::head(unique(entries[is.na(pos)]), 5), collapse = ", ")), call)
    }
    entries <- matrix(pos, ncol = 2L)
  }
  if (!is.numeric(entries) || !is.matrix(entries) || ncol(entries) != 2L) {
    abort(sprintf("'%s' must be a two-column matrix of (row, column) positions, 1-based, or of variable names, got %s",
                  arg, describe_value(entries)), call)
  }
  bad <- !is.finite(entries) | entries != round(entries) | entries < 1 | entries > p
  if (any(bad, na.rm = TRUE) || anyNA(bad)) {
    bad[is.na(bad)] <- TRUE
    abort(sprintf("'%s' must hold whole numbers from 1 to p = %d, got %s",
                  arg, p, describe_value(utils::head(unique(entries[bad]), 5))), call)
  }
  storage.mode(entries) <- "integer"
  colnames(entries) <- c("row", "col")
  entries
}

# The arguments of an as.data.frame() method other than its own, less
# stringsAsFactors: data.frame() and cbind() pass it to the method of every
# argument they convert (our columns of names are character vectors
# either way).
frame_dots <- function(...) {
  dots <- list(...)
  if (is.null(names(dots))) return(dots)
  dots[names(dots) != "stringsAsFactors"]
}

# Arguments a method does not know are errors: a misspelt or foreign
# argument would otherwise be swallowed by `...` and the method would
# silently answer another question than the one asked.
check_dots <- function(dots, call) {
  if (length(dots)) {
    nm <- names(dots)
    if (is.null(nm)) nm <- character(length(dots))
    lab <- ifelse(nm == "", "an unnamed value", sprintf("'%s'", nm))
    abort(sprintf("unknown argument%s: %s", if (length(dots) > 1L) "s" else "",
                  paste(unique(lab), collapse = ", ")), call)
  }
  invisible(NULL)
}

# Precision estimates given by the user: each must be positive definite.
# The approximate inverse Hessian built from them is then positive definite
# too, and every de-biased entry has a positive variance; an indefinite or
# singular estimate can give a variance of zero, hence a zero-width
# interval and a p-value of 0, for an entry with any estimate.
check_positive_definite <- function(theta, arg, call) {
  for (k in seq_along(theta)) {
    if (!positive_definite(theta[[k]])) {
      # (the smallest eigenvalue where an eigendecomposition is affordable)
      ev <- if (nrow(theta[[k]]) <= 2000L) {
        sprintf(", its smallest eigenvalue is %.3g",
                min(eigen(as.matrix(theta[[k]]), symmetric = TRUE, only.values = TRUE)$values))
      } else ""
      abort(sprintf("'%s[[%d]]' must be positive definite (a precision matrix)%s",
                    arg, k, ev), call)
    }
  }
  invisible(theta)
}

# With the diagonal left free (penalize.diagonal = FALSE) the loss along
# the diagonal, 1/2 d' (S1 o S2) d - d' diag(S1 - S2), has a unique
# minimum only when S1 o S2 (elementwise product) is nonsingular; otherwise
# it is flat, or unbounded below, along some diagonal direction. With very
# few observations (rank(S1 o S2) <= rank(S1) rank(S2)) it is singular and
# no estimate exists. `what` says where (a fold of cross-validation).
check_free_diagonal <- function(S1, S2, call, what = "") {
  # (on the scale of unit diagonal, where the condition number says whether
  # the matrix is singular rather than how unequal the variables' units are)
  if (!(rcond(hadamard_unit(S1, S2)$H) >= .Machine$double.eps)) {
    abort(sprintf("%s'penalize.diagonal = FALSE' needs more observations: the elementwise product of the two covariance matrices is singular, so the loss along the unpenalised diagonal has no unique minimum (it can be unbounded below); keep the diagonal penalised (penalize.diagonal = TRUE)",
                  what), call)
  }
  invisible(NULL)
}

# The arguments of cv_dtrace() passed on to dtrace() through `...`: named,
# each one of dtrace()'s settings (or an unambiguous prefix of one, as R
# matches names), so that a misspelt or foreign argument stops here with
# its name rather than in an internal function.
check_cv_dots <- function(dots, call) {
  settings <- c("nlambda", "lambda.min.ratio", "standardize",
                "penalize.diagonal", "rho", "eps", "gamma", "solver", "fdr")
  if (!length(dots)) return(invisible(NULL))
  nm <- names(dots)
  if (is.null(nm)) nm <- character(length(dots))
  ok <- nzchar(nm) & !is.na(pmatch(nm, settings, duplicates.ok = TRUE))
  if (!all(ok)) {
    lab <- ifelse(nm[!ok] == "", "an unnamed value", sprintf("'%s'", nm[!ok]))
    abort(sprintf("unknown argument%s: %s (the settings of dtrace() that cv_dtrace() takes are %s)",
                  if (sum(!ok) > 1L) "s" else "", paste(unique(lab), collapse = ", "),
                  paste(settings, collapse = ", ")), call)
  }
  invisible(NULL)
}

check_settings <- function(lambda, nlambda, lambda.min.ratio, rho, eps,
                           gamma, progress, call) {
  if (!is.null(lambda)) lambda <- check_lambda(lambda, call)
  check_scalar(nlambda, "nlambda", call, lower = 1, upper = max_penalties,
               whole = TRUE,
               what = sprintf("a whole number from 1 to %d (the longest path)", max_penalties))
  check_scalar(lambda.min.ratio, "lambda.min.ratio", call, lower = 0,
               upper = 1, open_lower = TRUE)
  if (is.null(lambda) && nlambda > 1 && lambda.min.ratio >= 1) {
    abort("'lambda.min.ratio' must be below 1 for a path of several penalties (nlambda > 1): at 1 every penalty would be lambda_max", call)
  }
  check_scalar(rho, "rho", call, lower = 1, upper = .Machine$integer.max,
               whole = TRUE, what = "a whole number >= 1 (the solver reads it as an integer)")
  check_scalar(eps, "eps", call, lower = 0, upper = 1, open_lower = TRUE,
               what = "a number > 0 and at most 1 (a relative tolerance)")
  check_scalar(gamma, "gamma", call, lower = 0)
  check_flag(progress, "progress", call)
  list(lambda = lambda, nlambda = as.integer(nlambda),
       lambda.min.ratio = lambda.min.ratio, rho = as.integer(rho), eps = eps,
       gamma = gamma, progress = progress)
}

check_theta <- function(theta, p, call) {
  if (!is.list(theta) || length(theta) != 2L) {
    abort(sprintf("'theta' must be a list of two %d x %d precision estimates (first group, second group), got %s",
                  p, p, describe(theta)), call)
  }
  lapply(1:2, function(k) {
    Th <- theta[[k]]
    sparse <- inherits(Th, "Matrix")
    values <- if (sparse) methods::as(Th, "CsparseMatrix")@x else Th
    ok <- if (sparse) {
      all(dim(Th) == p) && is.numeric(values) && all(is.finite(values))
    } else {
      is.numeric(Th) && is.matrix(Th) && all(dim(Th) == p) && all(is.finite(Th))
    }
    if (!ok) {
      shaped <- (sparse || (is.numeric(Th) && is.matrix(Th))) && all(dim(Th) == p) &&
        is.numeric(values)
      abort(sprintf("'theta[[%d]]' must be a finite numeric %d x %d matrix, got %s", k, p, p,
                    if (shaped) sprintf("%d non-finite value(s)", sum(!is.finite(values)))
                    else describe(Th)), call)
    }
    # (kept sparse: symmetrised entry by entry as the dense form is)
    Th <- general_sparse(if (sparse) Th else unname(Th) + 0)
    Th@Dimnames <- list(NULL, NULL)
    general_sparse((Th + Matrix::t(Th)) / 2)
  })
}

# The settings of debias(), checked in the order of its arguments; the
# choices come back as the words they stand for (variance, bootstrap,
# inverse, adjust).
check_debias_args <- function(fit, level, trunc, gamma, nrho, variance, adjust,
                              nboot, bootstrap, inverse, progress, call) {
  if (!inherits(fit, "dtrace")) {
    abort(sprintf("'fit' must be a fit of dtrace() or cv_dtrace(), got %s", describe(fit)), call)
  }
  check_scalar(level, "level", call, lower = 0, upper = 1, open_lower = TRUE,
               what = "a number between 0 and 1 (both excluded)")
  if (level >= 1) {
    abort(sprintf("'level' must be a number between 0 and 1 (both excluded), got %s",
                  describe_value(level)), call)
  }
  check_scalar(trunc, "trunc", call, lower = 0, upper = .Machine$integer.max,
               whole = TRUE, what = "a whole number >= 0")
  check_scalar(gamma, "gamma", call, lower = 0)
  check_scalar(nrho, "nrho", call, lower = 1, whole = TRUE)
  check_scalar(nboot, "nboot", call, lower = 0, upper = 1e6, whole = TRUE)
  check_flag(progress, "progress", call)
  variance <- check_choice(variance, c("auto", "gaussian", "empirical"), "variance", call)
  bootstrap <- check_choice(bootstrap, c("welch", "t", "normal"), "bootstrap", call)
  inverse <- check_choice(inverse, c("auto", "kronecker", "exact"), "inverse", call)
  choice <- variance_choice(variance, fit)
  # The exact inverse goes with the empirical variance: its columns are
  # dense, and only the empirical variance has the low-rank form that keeps
  # their cost per entry near that of the sparse Kronecker columns.
  if (inverse == "auto") {
    inverse <- if (choice$variance == "empirical" && trunc == 0) "exact" else "kronecker"
  }
  if (inverse == "exact" && trunc > 0) {
    abort("'trunc' truncates the rows of M used with the Kronecker approximation; with inverse = \"exact\" leave it at 0", call)
  }
  adjust <- check_choice(adjust, stats::p.adjust.methods, "adjust", call)
  if (choice$variance == "empirical") check_empirical_variance(fit, call)
  list(variance = choice$variance, reason = choice$reason, bootstrap = bootstrap,
       inverse = inverse, adjust = adjust)
}

# crossfit of debias(): "auto", TRUE, FALSE or a number of folds (at least
# 2), resolved to a number of folds (0: none) by crossfit_choice().
# Cross-fitting needs the exact inverse with the empirical variance (its
# scores are those of the low-rank route) and tunes its own precision
# estimates without each fold, so estimates given in theta go without it.
check_crossfit <- function(crossfit, opt, fit, theta_given, call) {
  if (!identical(crossfit, "auto") && !isTRUE(crossfit) && !isFALSE(crossfit)) {
    check_scalar(crossfit, "crossfit", call, lower = 2, upper = 100, whole = TRUE,
                 what = "\"auto\", TRUE, FALSE or a number of folds from 2 to 100")
  }
  K <- crossfit_choice(crossfit, opt, fit, theta_given)
  if (!identical(crossfit, "auto") && K > 0) {
    if (opt$inverse != "exact" || opt$variance != "empirical") {
      abort(sprintf("crossfit = %s needs the exact inverse with the empirical variance, got inverse = \"%s\" and variance = \"%s\"",
                    describe_value(crossfit), opt$inverse, opt$variance), call)
    }
    if (min(fit$n1, fit$n2) < 3L * K) {
      abort(sprintf("crossfit = %s needs at least %d observations in each group (3 in each of %d folds), got %d and %d",
                    describe_value(crossfit), 3L * K, K, as.integer(fit$n1), as.integer(fit$n2)), call)
    }
    if (theta_given) {
      abort(sprintf("crossfit = %s tunes its own precision estimates without each fold of the observations: leave 'theta' out (or give a cross-fitted result of debias()), or use crossfit = FALSE",
                    describe_value(crossfit)), call)
    }
  }
  K
}

# The empirical variance needs the observations, at least 3 in each group,
# and is unreliable with fewer observations than variables.
check_empirical_variance <- function(fit, call) {
  if (is.null(fit$x1) || is.null(fit$x2)) {
    if (identical(fit$missing$use, "pairwise.complete.obs")) {
      abort("variance = \"empirical\" needs complete observations: this fit was made from pairwise-complete covariances; refit with use = \"complete.obs\", or use variance = \"gaussian\"", call)
    }
    abort("variance = \"empirical\" needs the observations: this fit was made from covariance matrices; refit with the data matrices", call)
  }
  # Two centred observations are x and -x, whose terms x' B x are equal:
  # their sample variance is zero whatever the data, and so would be the
  # empirical standard errors (and the scale of the bootstrap).
  if (min(fit$n1, fit$n2) < 3) {
    abort(sprintf("variance = \"empirical\" needs at least 3 observations in each group, got %d and %d; use variance = \"gaussian\"",
                  as.integer(fit$n1), as.integer(fit$n2)), call)
  }
  # With fewer observations than variables the empirical variance rests on
  # the fourth moments of too few observations, which are too noisy for
  # its standard errors (simulated coverage and false discoveries are in
  # NEWS and bench/coverage.R). Said, not refused: it is the user's choice.
  p <- fit$p
  if (min(fit$n1, fit$n2) < p) {
    warning(sprintf("variance = \"empirical\" with fewer observations than variables (n1 = %d, n2 = %d, p = %d): its standard errors rest on too few observations' fourth moments; in simulations at such sizes its intervals under-covered (0.83-0.94) and about 40%% of the entries selected by BH were false; variance = \"gaussian\" is the safer choice here",
                    as.integer(fit$n1), as.integer(fit$n2), as.integer(p)), call. = FALSE)
  }
  invisible(NULL)
}

# The entries of debias(): NULL (every entry up to max_all_default
# variables, else the support), "support" (the nonzero entries of the estimate D on and above
# the diagonal), "all" (every entry on and above it) or entries given as
# check_entries() takes them. Returns the entries and how they were chosen.
check_debias_entries <- function(entries, D, vars, call, arg = "entries") {
  p <- nrow(D)
  if (is.null(entries)) entries <- if (p <= max_all_default) "all" else "support"
  chosen <- "given"
  if (is.character(entries) && !is.matrix(entries) && length(entries) == 1L) {
    what <- entries
    if (!(length(what) == 1L && what %in% c("support", "all"))) {
      abort(sprintf("'%s' must be \"support\", \"all\" or a two-column matrix of (row, column) positions or of variable names, got %s",
                    arg, describe_value(what)), call)
    }
    entries <- if (what == "support") {
      # the nonzero entries on and above the diagonal, by columns as
      # which(, arr.ind = TRUE) orders them, from the sparse estimate
      t <- sparse_entries(general_sparse(D))
      keep <- t$i <= t$j & t$x != 0
      cbind(row = t$i[keep], col = t$j[keep])
    } else {
      which(upper.tri(matrix(TRUE, p, p), diag = TRUE), arr.ind = TRUE)
    }
    chosen <- what
  }
  list(entries = check_entries(entries, p, call, vars, arg), chosen = chosen)
}

# Refuse at once a fit that cannot fit in the machine's memory, before any
# p x p matrix is allocated, and choose how the path from the data keeps
# the criterion's weights. The counts are of what each route allocates
# beyond its input (the memory available already excludes the input):
#
# - with the covariance matrices formed (covariance input, or data with
#   n1 + n2 > p or another setting of the dense route): dense_cov_copies
#   p x p matrices: four held at once, the two covariance matrices (given
#   ones that are symmetric bit for bit are used as they are, with no copy;
#   otherwise their symmetric parts) and the solvers' scaled copies of
#   them, and two for the temporaries made before the scaled copies (the
#   positive semi-definiteness check of given matrices works in one p x p
#   copy; forming a covariance matrix from the data, in one temporary)
#   which R may not yet have reclaimed when the scaled copies come. From
#   the data also dense_data_copies copies of the data ((n1 + n2) p values
#   each: the centred copies kept by the fit, the temporaries of centring
#   and rescaling, the count of false edges; an upper bound). Coordinate
#   descent keeps S2 Delta and S1 Delta by columns, and its checks copy
#   them and the same columns of S1: 4 p r values for the r variables
#   with a nonzero entry in the estimate, not counted (the estimate is not
#   known in advance). A hand-off to the
#   warm-started ADMM takes admm_copies + 1 more p x p matrices and is made
#   only where they fit in the memory available then (the path ends
#   before it otherwise, see cd_path_fit()).
# - the path from the data (n1 + n2 <= p): data_copies copies of the data
#   and, where they take at most half the memory available (leaving the
#   working set its share), the criterion's weights packed, p(p + 1) / 2
#   values; otherwise the path computes them in each check from the data,
#   a second product of the check's size. And the working set's blocks
#   (6 |E|^2 doubles for |E| variables): counted for min(p,
#   lowrank_min_vars) variables, bounded during the path by
#   min(lowrank_block_bytes, half the memory available at its start),
#   beyond which a penalty ends the default path.
#
# The default selection after either path works by tiles of pairs and
# needs no p x p matrix. The memory available is the kernel's MemAvailable
# where /proc/meminfo has it (the option mavrek.memory, in bytes, takes its
# place, for the tests); elsewhere nothing is checked. Returns the plan:
# `packed` (whether the weights are packed), `need` (bytes counted).
dense_cov_copies <- 6
dense_data_copies <- 4
data_copies <- 8
# The smallest working set the path from the data is given room for: at
# p = 5000 and 100 observations per group the default path's working set
# had 911 variables at the 24th of its 30 penalties (3749 at the last), so
# a working set of 1000 variables holds about four fifths of that path.
lowrank_min_vars <- 1000
check_memory <- function(x1, x2, n, lowrank, call) {
  plan <- list(packed = TRUE, need = NA_real_)
  avail <- memory_available()
  if (is.null(avail) || is.null(dim(x1)) || is.null(dim(x2))) return(invisible(plan))
  p <- as.double(ncol(x1))
  N <- if (is.null(n)) as.double(nrow(x1) + nrow(x2)) else 0
  need <- if (lowrank) {
    data <- 8 * data_copies * N * p
    packed <- 8 * p * (p + 1) / 2
    plan$packed <- data + packed <= avail / 2
    data + (if (plan$packed) packed else 0) + 48 * min(p, lowrank_min_vars)^2
  } else {
    8 * (dense_cov_copies * p^2 + dense_data_copies * N * p)
  }
  plan$need <- need
  if (need <= avail) return(invisible(plan))
  what <- if (lowrank) {
    "fit fewer variables (for example the most variable ones)"
  } else if (is.null(n) && N <= p) {
    "with penalize.diagonal = TRUE and solver = \"cd\" the fit from the data needs no p x p matrices; or fit fewer variables"
  } else if (!is.null(n)) {
    "give the data matrices instead of covariance matrices (with n1 + n2 <= p their fit needs no p x p matrices), or fit fewer variables"
  } else {
    "fit fewer variables (for example the most variable ones)"
  }
  abort(sprintf("p = %.0f variables need about %s of memory, more than the %s available: %s",
                p, format_bytes(need), format_bytes(avail), what), call)
}

memory_available <- function() {
  opt <- getOption("mavrek.memory")
  if (is.numeric(opt) && length(opt) == 1L && !is.na(opt)) return(as.double(opt))
  if (!file.exists("/proc/meminfo")) return(NULL)
  m <- tryCatch(readLines("/proc/meminfo", warn = FALSE), error = function(e) character(0))
  a <- grep("^MemAvailable:", m, value = TRUE)
  if (!length(a)) return(NULL)
  kb <- suppressWarnings(as.numeric(gsub("[^0-9]", "", a[1])))
  if (is.na(kb)) NULL else kb * 1024
}

format_bytes <- function(b) {
  if (b >= 2^30) sprintf("%.1f GB", b / 2^30) else sprintf("%.0f MB", b / 2^20)
}
