// zentrova-sendmail: PHP's sendmail_path, delivering to the mail catcher
// Zentrova started and to nothing else (see zentrova-sendmail/sendmail.h).

#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "zentrova-sendmail/sendmail.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string message((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  return zentrova::sendmail::Main(args, message);
}
