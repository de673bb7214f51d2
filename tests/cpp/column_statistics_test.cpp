#include "model/column_statistics.h"

#include <cfenv>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace viro::model {
namespace {

// A column whose sum depends on the order: 1e16 then eight ones. Added one by one, each
// 1 is a tie that rounds back to 1e16; summed pairwise, the ones are added in pairs
// first and the total becomes 1e16 + 8. The second column holds the same values
// reversed, which sums to 1e16 + 8 either way. Expected values are numpy's
// (np.mean and np.std along axis 0 of the C- and Fortran-ordered arrays): in C order
// column 0 sums to 1e16 and column 1 to 1e16 + 8, in Fortran order both to 1e16 + 8.

std::vector<double> order_sensitive(bool column_major) {
  std::vector<double> column = {1e16, 1, 1, 1, 1, 1, 1, 1, 1};
  std::vector<double> data(18);
  for (int i = 0; i < 9; ++i) {
    const double first = column[i], second = column[8 - i];
    if (column_major) {
      data[i] = first;
      data[9 + i] = second;
    } else {
      data[2 * i] = first;
      data[2 * i + 1] = second;
    }
  }
  return data;
}

TEST(ColumnStatistics, SumsFollowNumpysOrderForEachLayout) {
  struct Case {
    bool column_major;
    double mean[2], deviation[2];
  };
  const Case cases[] = {
      {false, {0x1.f9465b8ab8e39p+49, 0x1.f9465b8ab8e40p+49},
       {0x1.654883d6e1f93p+51, 0x1.654883d6e1f91p+51}},
      {true, {0x1.f9465b8ab8e40p+49, 0x1.f9465b8ab8e40p+49},
       {0x1.654883d6e1f91p+51, 0x1.654883d6e1f91p+51}},
  };
  for (const Case& c : cases) {
    std::vector<double> data = order_sensitive(c.column_major);
    MatrixView x{data.data(), 9, 2, c.column_major};
    double mean[2], deviation[2];
    ASSERT_TRUE(column_moments(x, mean, deviation));
    for (int j = 0; j < 2; ++j) {
      EXPECT_EQ(mean[j], c.mean[j]) << "column_major " << c.column_major << " column " << j;
      EXPECT_EQ(deviation[j], c.deviation[j]) << "column_major " << c.column_major;
    }
  }
}

TEST(ColumnStatistics, ScalingAndItsInverse) {
  // Column 0, 5, 10 scales to -1, 0, 1 and maps back exactly.
  const std::vector<double> sample = {0, 2, 5, 4, 10, 6};
  MatrixView x{sample.data(), 3, 2, false};
  double maximum[2], minimum[2];
  column_ranges(x, maximum, minimum);
  EXPECT_EQ(maximum[0], 10);
  EXPECT_EQ(minimum[1], 2);
  std::vector<double> mdata(6), restored(6);
  ASSERT_TRUE(scale_columns(x, maximum, minimum, OutputMatrix{mdata.data(), 3, 2}));
  EXPECT_EQ(mdata, (std::vector<double>{-1, -1, 0, 0, 1, 1}));
  MatrixView recon{mdata.data(), 3, 2, false};
  ASSERT_TRUE(to_engineering_units(recon, maximum, minimum, OutputMatrix{restored.data(), 3, 2}));
  EXPECT_EQ(restored, sample);

  double r2[2];
  ASSERT_TRUE(fit_measure(recon, recon, r2));
  EXPECT_EQ(r2[0], 1.0);
  EXPECT_EQ(r2[1], 1.0);
}

TEST(ColumnStatistics, ResidualMoments) {
  // Residuals +1 and -1 in column 0, 2 and 2 in column 1.
  const std::vector<double> sample = {1, 2, -1, 2};
  const std::vector<double> restored = {0, 0, 0, 0};
  MatrixView x{sample.data(), 2, 2, false}, rest{restored.data(), 2, 2, false};
  double high[2], low[2], mean[2], deviation[2];
  ASSERT_TRUE(residual_moments(x, rest, high, low, mean, deviation));
  EXPECT_EQ(high[0], 1);
  EXPECT_EQ(low[0], 1);
  EXPECT_EQ(mean[0], 1);
  EXPECT_EQ(deviation[0], 1);
  EXPECT_EQ(mean[1], 2);
  EXPECT_EQ(deviation[1], 0);
}

TEST(ColumnStatistics, FloatingPointEventsAreReported) {
  const double big = 1.5e308;
  double maximum[1], minimum[1], out[3], mean[1], deviation[1];

  const std::vector<double> constant = {4, 4, 4};  // 0 / 0
  MatrixView c{constant.data(), 3, 1, false};
  column_ranges(c, maximum, minimum);
  EXPECT_FALSE(scale_columns(c, maximum, minimum, OutputMatrix{out, 3, 1}));

  const std::vector<double> huge = {big, big, 1};  // the sum overflows
  EXPECT_FALSE(column_moments(MatrixView{huge.data(), 3, 1, false}, mean, deviation));

  const std::vector<double> tiny = {1e-300, 2e-300, 0};  // squares underflow
  EXPECT_FALSE(column_moments(MatrixView{tiny.data(), 3, 1, false}, mean, deviation));

  // A flag raised before the step neither counts against it nor gets lost.
  std::feclearexcept(FE_ALL_EXCEPT);
  std::feraiseexcept(FE_OVERFLOW);
  const std::vector<double> plain = {1, 2, 3};
  EXPECT_TRUE(column_moments(MatrixView{plain.data(), 3, 1, false}, mean, deviation));
  EXPECT_NE(std::fetestexcept(FE_OVERFLOW), 0);
  std::feclearexcept(FE_ALL_EXCEPT);
}

TEST(ColumnStatistics, PlainValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (double special : {nan, inf, -inf, -0.0}) {
    for (int length : {1, 2, 7, 33}) {
      std::vector<double> values(length, 1.5);
      values.back() = special;  // also in the tail a vector loop leaves
      EXPECT_FALSE(plain_values(values.data(), length)) << special << " length " << length;
    }
  }
  const std::vector<double> plain = {0.0, 5e-324, -5e-324, -1.0,
                                     std::numeric_limits<double>::max(), 1e-310};
  EXPECT_TRUE(plain_values(plain.data(), static_cast<std::int64_t>(plain.size())));
  EXPECT_TRUE(plain_values(nullptr, 0));
}

}  // namespace
}  // namespace viro::model
