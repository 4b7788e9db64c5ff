// The tool's error kinds: the general kinds the driver reports by kind, and the numbered
// QvmAiException family whose text form is "E{:03d}({}): {}".
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace corvane {

// Root of every error this code base raises on purpose. `str()` is the text the driver shows.
class Exception : public std::exception {
public:
    Exception() = default;
    explicit Exception(std::string message) : message_(std::move(message)) {}

    // The message exactly as given (empty when none was given).
    const std::string& message() const noexcept { return message_; }
    // Name of the general kind, as the driver names it in its messages.
    virtual const char* kind() const noexcept { return "Exception"; }
    // Text form: the message alone for the general kinds.
    virtual std::string str() const { return message_; }
    const char* what() const noexcept override;

private:
    std::string message_;
    mutable std::string what_;
};

#define CORVANE_GENERAL_ERROR(Name, Base)                          \
    class Name : public Base {                                     \
    public:                                                        \
        using Base::Base;                                          \
        const char* kind() const noexcept override { return #Name; } \
    }

CORVANE_GENERAL_ERROR(ValueError, Exception);
CORVANE_GENERAL_ERROR(TypeError, Exception);
CORVANE_GENERAL_ERROR(KeyError, Exception);
CORVANE_GENERAL_ERROR(IndexError, Exception);
CORVANE_GENERAL_ERROR(AssertionError, Exception);
CORVANE_GENERAL_ERROR(RuntimeError, Exception);
CORVANE_GENERAL_ERROR(NotImplementedError, RuntimeError);
CORVANE_GENERAL_ERROR(OSError, Exception);
CORVANE_GENERAL_ERROR(FileNotFoundError, OSError);
CORVANE_GENERAL_ERROR(ZeroDivisionError, Exception);
CORVANE_GENERAL_ERROR(OverflowError, Exception);
// An interrupt request (Ctrl-C) travelling through the passes.
CORVANE_GENERAL_ERROR(KeyboardInterrupt, Exception);
// A document or schema that breaks its schema or dialect.
CORVANE_GENERAL_ERROR(SyntaxError, Exception);

// A request to end the process with `code` (help, version, usage errors of the option parser).
// Not an Exception: error handlers that catch Exception let it pass.
class SystemExit {
public:
    explicit SystemExit(int code) : code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

// Raises AssertionError when a broken internal expectation is detected.
inline void ai_assert(bool condition, const std::string& message = {}) {
    if (!condition) throw AssertionError(message);
}

// Base of the numbered family. `mess` is kept exactly as given; an absent or empty one makes
// the text form show the class's own description.
class QvmAiException : public Exception {
public:
    static constexpr int kError = 0;
    static constexpr int kIdx = 0;

    QvmAiException() = default;
    explicit QvmAiException(std::string mess) : Exception(mess), mess_(std::move(mess)) {}

    const std::optional<std::string>& mess() const noexcept { return mess_; }
    virtual int error() const noexcept { return kError; }
    virtual int idx() const noexcept { return kIdx; }
    int code() const noexcept { return error() + idx(); }
    virtual const char* class_name() const noexcept { return "QvmAiException"; }
    virtual const char* description() const noexcept { return "Base class for QVM AI exceptions"; }
    const char* kind() const noexcept override { return class_name(); }
    std::string str() const override;

private:
    std::optional<std::string> mess_;
};

#define CORVANE_QVM_ERROR(Name, Base, ErrorBase, Index, Description)                 \
    class Name : public Base {                                                       \
    public:                                                                          \
        static constexpr int kError = ErrorBase;                                     \
        static constexpr int kIdx = Index;                                           \
        using Base::Base;                                                            \
        int error() const noexcept override { return kError; }                       \
        int idx() const noexcept override { return kIdx; }                           \
        const char* class_name() const noexcept override { return #Name; }           \
        const char* description() const noexcept override { return Description; }    \
    }

// Family bases of the groups.
inline constexpr int kErrorIndexQvmAi = 10;
inline constexpr int kErrorIndexCli = 100;
inline constexpr int kErrorIndexValidation = 200;
inline constexpr int kErrorIndexQuantization = 500;
inline constexpr int kErrorIndexRelocatable = 600;
inline constexpr int kErrorIndexAllocation = 700;
inline constexpr int kErrorIndexKrxAi = 800;

CORVANE_QVM_ERROR(UnfeasibleAllocation, QvmAiException, kErrorIndexAllocation, 0,
                  "An error for invalid model memory allocation.");
CORVANE_QVM_ERROR(InvalidModelError, QvmAiException, kErrorIndexQvmAi, 0,
                  "An error for invalid model file format or data.");
CORVANE_QVM_ERROR(InvalidCustomLayerImplementation, QvmAiException, kErrorIndexQvmAi, 0,
                  "An error for invalid model file format or data.");
CORVANE_QVM_ERROR(ConfigurationError, InvalidModelError, kErrorIndexQvmAi, 1,
                  "An error for invalid configuration settings.");
CORVANE_QVM_ERROR(CliError, QvmAiException, kErrorIndexCli, 0, "CLI error");
CORVANE_QVM_ERROR(CliArgumentError, CliError, kErrorIndexCli, 2, "Invalid argument");
CORVANE_QVM_ERROR(CliDeviceInfoError, CliError, kErrorIndexCli, 2, "Invalid argument");
CORVANE_QVM_ERROR(CliRuntimeError, CliError, kErrorIndexCli, 3, "Invalid run-time state");
CORVANE_QVM_ERROR(QuantError, QvmAiException, kErrorIndexQuantization, 0,
                  "Quantization exception");
CORVANE_QVM_ERROR(QuantValueError, QuantError, kErrorIndexQuantization, 1,
                  "Parameter value is not valid");
CORVANE_QVM_ERROR(QuantParamError, QuantError, kErrorIndexQuantization, 2,
                  "Parameter is not valid");
CORVANE_QVM_ERROR(ValidationError, QvmAiException, kErrorIndexValidation, 0,
                  "Baseclass for all Validation errors.");
CORVANE_QVM_ERROR(ValNotImplementedError, ValidationError, kErrorIndexValidation, 1,
                  "Functionality not yet implemented.");
CORVANE_QVM_ERROR(ValValueError, ValidationError, kErrorIndexValidation, 2,
                  "Functionality not yet implemented.");
CORVANE_QVM_ERROR(ValDataError, ValidationError, kErrorIndexValidation, 3, "Invalid data.");
CORVANE_QVM_ERROR(ValParamError, ValidationError, kErrorIndexValidation, 4,
                  "Invalid parameter.");
CORVANE_QVM_ERROR(RelocIOError, QvmAiException, kErrorIndexRelocatable, 0, "Reloc exception");
// The relocatable-model members belong to the command-line group (codes 101, 102, 102).
CORVANE_QVM_ERROR(RelocCompilationError, CliError, kErrorIndexCli, 1, "Compilation error");
CORVANE_QVM_ERROR(RelocPPError, CliError, kErrorIndexCli, 2, "Post-Process error");
CORVANE_QVM_ERROR(RelocExecError, CliError, kErrorIndexCli, 2, "Execution error");
CORVANE_QVM_ERROR(KRXBaseError, QvmAiException, kErrorIndexKrxAi, 0, "KRX base error");
CORVANE_QVM_ERROR(KRXRuntimeError, KRXBaseError, kErrorIndexKrxAi, 1, "KRX runtime error");
CORVANE_QVM_ERROR(KRXToolError, KRXBaseError, kErrorIndexKrxAi, 2, "KRX tool error");
CORVANE_QVM_ERROR(KRXVantikError, KRXBaseError, kErrorIndexKrxAi, 3, "KRX Vantik board error");

// Outside the family: no code, the message alone as text form.
CORVANE_GENERAL_ERROR(TimeDistributedError, NotImplementedError);
CORVANE_GENERAL_ERROR(FullValidationError, NotImplementedError);
CORVANE_GENERAL_ERROR(KRXConfigError, Exception);

#undef CORVANE_QVM_ERROR

}  // namespace corvane
