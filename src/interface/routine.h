// One generic .Call wrapper for every registered routine.
//
// Routine<&f>::call has one SEXP parameter per parameter of f. It enters
// Rcpp's random-number scope, converts each argument to f's parameter type
// with Rcpp::as (SEXP: untouched; int, double, bool: single values;
// std::string: single string; Eigen::VectorXd / Eigen::MatrixXd: owned
// copies), calls f, wraps its result (void -> NULL) and turns any C++
// exception into an R condition (BEGIN_RCPP / END_RCPP). Arguments are
// converted left to right, so the first malformed one is reported.
#ifndef MAVREK_INTERFACE_ROUTINE_H
#define MAVREK_INTERFACE_ROUTINE_H

#include <RcppEigen.h>
#include <tuple>
#include <type_traits>
#include <utility>

namespace mavrek {

template <auto F, typename Sig = decltype(F)>
struct Routine;

template <auto F, typename Ret, typename... Args>
struct Routine<F, Ret (*)(Args...)> {
    template <typename>
    using Sexp = SEXP;
    static constexpr int arity = sizeof...(Args);

    static SEXP call(Sexp<Args>... xs) {
        BEGIN_RCPP
        Rcpp::RObject result;
        Rcpp::RNGScope rng_scope;
        {
            // Braced initialisation fixes the left-to-right order.
            std::tuple<std::decay_t<Args>...> args{
                Rcpp::as<std::decay_t<Args>>(xs)...};
            if constexpr (std::is_void_v<Ret>) {
                std::apply(F, std::move(args));
            } else {
                result = Rcpp::wrap(std::apply(F, std::move(args)));
            }
        }
        return result;
        END_RCPP
    }
};

}  // namespace mavrek

namespace mavrek {
// The wrapper of f as a DL_FUNC, with its declared argument count checked
// against f's parameter list at compile time.
template <auto F, int N>
constexpr DL_FUNC routine_entry() {
    static_assert(Routine<F>::arity == N,
                  "argument count in the routine table does not match");
    return reinterpret_cast<DL_FUNC>(&Routine<F>::call);
}
}  // namespace mavrek

// A row of the routine table: registered name, wrapper, argument count.
#define MAVREK_ROUTINE(name, nargs)                                    \
    { "_mavrek_" #name, ::mavrek::routine_entry<&::mavrek::name, nargs>(), \
      nargs }

#endif
