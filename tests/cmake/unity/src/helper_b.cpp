namespace fixture {
namespace {

int helper() { return 2; }

}  // namespace

int b() { return helper(); }

}  // namespace fixture
