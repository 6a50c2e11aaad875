/*
 * Sorts a captured exception by rethrowing it into a ladder of handlers. Error and BizError do not
 * derive from std::exception, so each needs a handler of its own.
 */
#include "hubmodel/failure.h"

#include <string_view>

namespace hubmodel {

Failure DescribeFailure(const std::exception_ptr& caught) {
  try {
    std::rethrow_exception(caught);
  } catch (const Error& e) {
    return {Failure::Kind::Error, e};
  } catch (const bizerror::BizError& e) {
    return {Failure::Kind::Error, Error(e)};
  } catch (const std::exception& e) {
    return {Failure::Kind::Error, Error(e.what())};
  } catch (const std::string& s) {
    return {Failure::Kind::Text, Error(s)};
  } catch (std::string_view s) {
    return {Failure::Kind::Text, Error(std::string(s))};
  } catch (const char* s) {
    // Building a std::string from a null pointer is undefined, so a thrown null becomes empty
    // text.
    return {Failure::Kind::Text, Error(s ? s : "")};
  } catch (...) {
    return {};
  }
}

}  // namespace hubmodel
