// A small text-template filler for the C templates (".j2.c", ".j2.h") over a JSON value tree.
//
// Syntax, a subset of the Jinja one:
//   {{ path }}            the value at `path` (texts bare, numbers and booleans as JSON writes them)
//   {{ path | f | g(x) }} filters: join("sep"), length, upper, lower, default("text")
//   {% for x in path %} ... {% endfor %}    over a list (or an object's values); `loop.index0`,
//                                           `loop.index`, `loop.first`, `loop.last` inside
//                                           (`loop.parent`: the enclosing loop's)
//   {% if cond %} ... {% elif cond %} ... {% else %} ... {% endif %}
//   {# comment #}
// A byte table (`byte_table_value`) is written as its C text, sixteen bytes a line, formatted as it
// is written: the text of a large weight pool is never held whole.
// A path is a name followed by `.key`, `.N` or `[N]` / `["key"]` steps. A condition is a path
// (JSON truth: null, false, 0, "" and empty containers are false), `not cond`, or
// `path == literal` / `path != literal` with a quoted text or an integer.
// A block tag or comment alone on its line takes the whole line with it, so block tags can stand on
// lines of their own; one inside a line leaves the line as it is. A path that leads nowhere is an error naming the template and its line:
// a template never silently writes an empty value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string_view>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::c_writers {

using TemplateValue = nlohmann::ordered_json;

// The C text of `n` bytes (n > 0), sixteen a line each opening with four spaces: "0x..," items
// (`as_string` false) or string pieces of "\x.." escapes, the rows after the first opening with the
// previous one's closing quote. Handed to `put` in pieces of at most 64 KiB.
void byte_table_text(const std::uint8_t* bytes, std::size_t n, bool as_string,
                     const std::function<void(std::string_view)>& put);
// The exact length of that text.
std::size_t byte_table_text_size(std::size_t n, bool as_string);
// A template value a `{{ path }}` writes as byte_table_text: the bytes, marked by their form.
TemplateValue byte_table_value(const std::uint8_t* bytes, std::size_t n, bool as_string);

// Renders `text` (named `name` in error messages) with the variables of `vars`, an object.
// ValueError on a syntax error or an unknown variable.
std::string render_template_text(const std::string& text, const TemplateValue& vars,
                                 const std::string& name = "<template>");

// The same, written to `sink`; a text of megabytes in the variables is written from where it lies,
// not copied into the rendered text first. A fault may leave part of the text in the sink.
void render_template_text_to(const std::string& text, const TemplateValue& vars, std::ostream& sink,
                             const std::string& name = "<template>");

// The folder of the templates, and rendering by template name.
class TemplateEnv {
public:
    explicit TemplateEnv(std::filesystem::path folder) : folder_(std::move(folder)) {}
    const std::filesystem::path& folder() const { return folder_; }
    // FileNotFoundError when the template is missing.
    std::string render(const std::string& template_name, const TemplateValue& vars) const;
    void render_to(const std::string& template_name, const TemplateValue& vars, std::ostream& sink) const;

private:
    std::filesystem::path folder_;
};

}  // namespace corvane::c_writers
