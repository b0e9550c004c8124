namespace fixture {
namespace {

// A script of another language, whose lines at the margin are text.
constexpr const char* kScript = R"lua(
int helper() {
return function() end
)lua";

}  // namespace

const char* script() { return kScript; }

}  // namespace fixture
