// A small radix-2 complex FFT of a size fixed at construction: the tables
// (twiddles, bit reversal) are made then, and a transform allocates nothing.
// Data is split into real and imaginary arrays. Used by the echo detector's
// waveform stage.
#pragma once

#include <cstddef>
#include <vector>

namespace quilmar {

class Fft {
public:
    // `size` must be a power of two, at least 2.
    explicit Fft(std::size_t size);

    std::size_t size() const { return size_; }
    // In place: X[k] = sum_n x[n] e^{-2 pi i k n / N}.
    void forward(float* re, float* im) const { transform(re, im, -1.0F); }
    // In place, without the 1/N: x[n] = sum_k X[k] e^{+2 pi i k n / N}.
    void inverse(float* re, float* im) const { transform(re, im, 1.0F); }

private:
    void transform(float* re, float* im, float sign) const;
    std::size_t size_;
    std::vector<unsigned> reversed_;
    std::vector<float> cos_;  // cos(2 pi k / N), k < N/2
    std::vector<float> sin_;  // sin(2 pi k / N)
};

}  // namespace quilmar
