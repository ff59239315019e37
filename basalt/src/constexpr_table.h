// Lookup tables the compiler fills, in the constexpr that C++11 allows (one
// return expression, no loops): entry i of make_table<T, N, F>() is F(i).
// No run-time initialisation, no first-use race. Shared by the libraries'
// sources (the bus's CRC tables include it too).
#pragma once

#include <type_traits>

namespace basalt {

// 0..N-1 as a parameter pack, built by doubling: the template depth grows
// with log2(N), so tables of thousands of entries stay within the
// compilers' instantiation limits.
template <unsigned... I>
struct Indices {
    typedef Indices<I..., (sizeof...(I) + I)...> doubled;
    typedef Indices<I..., sizeof...(I)> plus_one;
};
template <unsigned N>
struct MakeIndices {
    typedef typename MakeIndices<N / 2>::type half;
    typedef typename std::conditional<N % 2 == 1, typename half::doubled::plus_one,
                                      typename half::doubled>::type type;
};
template <>
struct MakeIndices<0> {
    typedef Indices<> type;
};

template <typename T, unsigned N>
struct Table {
    T v[N];
    constexpr T operator[](unsigned i) const { return v[i]; }
};

template <typename T, T (*F)(unsigned), unsigned... I>
constexpr Table<T, sizeof...(I)> fill_table(Indices<I...>) {
    return Table<T, sizeof...(I)>{{F(I)...}};
}

template <typename T, unsigned N, T (*F)(unsigned)>
constexpr Table<T, N> make_table() {
    return fill_table<T, F>(typename MakeIndices<N>::type());
}

}  // namespace basalt
