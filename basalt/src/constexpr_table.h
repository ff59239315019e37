// Lookup tables the compiler fills, in the constexpr that C++11 allows (one
// return expression, no loops): entry i of make_table<T, N, F>() is F(i).
// No run-time initialisation, no first-use race.
#pragma once

namespace basalt {

template <unsigned... I>
struct Indices {};
template <unsigned N, unsigned... I>
struct MakeIndices : MakeIndices<N - 1, N - 1, I...> {};
template <unsigned... I>
struct MakeIndices<0, I...> {
    typedef Indices<I...> type;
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
