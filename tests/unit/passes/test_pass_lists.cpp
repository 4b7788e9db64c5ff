/*
 * Checks the pass lists that the tool's factory puts together: lengths, places of entries, closing
 * entries, and refusals where no list is given. Getters with a leading underscore return parts
 * chosen by arguments; the others read the context's options and the target kind and join those
 * parts, so expected sizes are often written as sums. TestFactory replaces the target kind with
 * two flags. Options stay set on the fixture's context for the rest of a test, so the order of
 * calls matters. The last tests gather lists with every_list(), initialise their passes and
 * compare their classes with the catalogue.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "passes/ai_pass_factory_qvm_ai.hpp"
#include "unit/support/pass_test_support.hpp"

namespace corvane {
namespace unity_test_pass_lists {
namespace {

using testing_support::PassRun;
namespace fs = std::filesystem;

std::vector<std::string> names(const PassList& list) {
    std::vector<std::string> out;
    for (const PassClass* c : list) out.emplace_back(c->name);
    return out;
}

// 1-based places of a class in a list.
std::vector<std::size_t> places(const PassList& list, std::string_view name) {
    // All matches are returned in order: an empty result means the class is absent, and size()
    // counts its repeats.
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i]->name == name) out.push_back(i + 1);
    return out;
}

// The list must hold at least n entries, as the start iterator is counted back from the end
// without a check.
std::vector<std::string> tail(const PassList& list, std::size_t n) {
    const auto all = names(list);
    return {all.end() - static_cast<std::ptrdiff_t>(n), all.end()};
}

// The tool factory with the target's answers chosen by the test.
class TestFactory : public AiPassFactoryQvmAI {
public:
    using AiPassFactoryQvmAI::AiPassFactoryQvmAI;
    // With both flags false the target is neither of the special kinds and the lists follow the C
    // code flow. The flags may be changed between calls on one factory.
    bool kwarn = false;
    bool zaruzo = false;

protected:
    // The braces fill the result by position; both values are flags, so swapping them would
    // compile and mix up the two targets.
    TargetKind target_kind(AIIntermediateRepresentation&) const override { return {kwarn, zaruzo}; }
};

// The framework builds a new fixture for each test, so options set in one test do not reach the
// next. run comes before factory because the factory is constructed from its context.
struct Lists : ::testing::Test {
    PassRun run;
    TestFactory factory{run.context()};
    // The 19 closing entries of a validate list for a generated model. With the board as target
    // one of them, RtMemorySizeComputer, is expected earlier.
    const std::vector<std::string> validate_tail = {
        "YorthValidationBuild", "ConversionReportLogger", "MergeRunner", "KerasRunner", "OnnxRunner",
        "TFLiteRunner", "CAiRunner", "L2RComputer", "L2RComputerMerge", "SummaryDisplayer", "IODataSaver",
        "IOMergeDataSaver", "MetricsComputer", "MetricsComputerMerge", "ResultsPrinter",
        "ValidationSuccessChecker", "RtMemorySizeComputer", "ReportsGenerator", "Analytics"};
};

TEST_F(Lists, SubListLengthsFollowTheFlags) {
    struct Case {
        bool export_onnx, only_opt;
        std::size_t optimization, common, analysis;
    };
    // Without export, only_opt takes 11 entries out of the optimization part (56 to 45), as many
    // out of the common part (97 to 86) and 12 out of the analysis (155 to 143), OptTime among
    // them. With export the flag changes no length.
    for (const Case& c : {Case{false, false, 56, 97, 155}, Case{false, true, 45, 86, 143},
                          Case{true, false, 37, 75, 128}, Case{true, true, 37, 75, 128}}) {
        SCOPED_TRACE(::testing::Message() << "export_onnx=" << c.export_onnx << " only=" << c.only_opt);
        EXPECT_EQ(factory._get_optimization_passes(c.export_onnx, c.only_opt).size(), c.optimization);
        EXPECT_EQ(factory._get_common_passes(c.export_onnx, c.only_opt).size(), c.common);
        EXPECT_EQ(factory._get_analyze_passes(c.export_onnx, c.only_opt).size(), c.analysis);
        const PassList opt = factory._get_optimization_passes(c.export_onnx, c.only_opt);
        // Exactly one of the two Gemm rewrites may be present. The sum catches both a list with
        // neither and a list with both.
        EXPECT_EQ(places(opt, "OptConvertGemmDense").size() + places(opt, "OptAddWeightsToGemm").size(), 1u);
        EXPECT_EQ(names(opt).front(), "OptCSE");
        EXPECT_EQ(tail(opt, 2), (std::vector<std::string>{"OptZeroChannelPrune", "OptFormatsFixer"}));
        const PassList analysis = factory._get_analyze_passes(c.export_onnx, c.only_opt);
        EXPECT_EQ(places(analysis, "OptTime").size(), (!c.export_onnx && !c.only_opt) ? 1u : 0u);
        EXPECT_EQ(places(analysis, "AddTransposeLayers").size(), c.export_onnx ? 0u : 1u);
        EXPECT_EQ(places(analysis, "Simplifier").size(), 3u);
        EXPECT_EQ(places(analysis, "OptMergeScaleBias").size(), 2u);
        EXPECT_EQ(places(analysis, "OptMergeScaleBiasReverse").size(), 2u);
    }
    EXPECT_EQ(factory._get_import_passes().size(), 20u);
    EXPECT_EQ(factory._get_code_gen_passes().size(), 14u);
    EXPECT_EQ(factory._get_code_gen_passes_val_on_host().size(), 15u);
    EXPECT_EQ(factory._get_export_onnx_passes().size(), 18u);
    EXPECT_EQ(names(factory._get_common_passes()), names(factory._get_common_passes(false, false)));
}

TEST_F(Lists, PlacesOfRepeatedAndConditionalEntries) {
    const PassList opt = factory._get_optimization_passes();
    EXPECT_EQ(places(opt, "FormatsPropagator"), std::vector<std::size_t>{43});
    EXPECT_EQ(places(opt, "ToSssaConverter"), std::vector<std::size_t>{35});
    // Place 43 becomes 32: the 11 entries that the second flag removes all stand before this one.
    EXPECT_EQ(places(factory._get_optimization_passes(false, true), "FormatsPropagator"), std::vector<std::size_t>{32});
    const PassList opt_export = factory._get_optimization_passes(true);
    EXPECT_EQ(places(opt_export, "OptAddWeightsToGemm"), std::vector<std::size_t>{16});
    // names() is indexed from 0 while places() counts from 1, so index 14 is place 15, directly
    // before OptAddWeightsToGemm at 16.
    EXPECT_EQ(names(opt_export)[14], "OptAddImplicitReshape");
    EXPECT_EQ(places(opt_export, "FormatsPropagator"), std::vector<std::size_t>{29});

    const PassList common = factory._get_common_passes();
    EXPECT_EQ(places(common, "Simplifier"), (std::vector<std::size_t>{15, 39}));
    // The second place fits an optimization part that starts after the 39th entry: 39 + 43 = 82.
    // With its 56 entries and the two forcers at the end, the common part reaches 39 + 56 + 2 =
    // 97.
    EXPECT_EQ(places(common, "FormatsPropagator"), (std::vector<std::size_t>{38, 82}));
    EXPECT_EQ(places(common, "OptRmBatchSize"), std::vector<std::size_t>{31});
    EXPECT_EQ(tail(common, 2), (std::vector<std::string>{"InputForcer", "OutputForcer"}));
    const PassList common_export = factory._get_common_passes(true);
    EXPECT_EQ(places(common_export, "OptRmBatchSize"), std::vector<std::size_t>{27});
    EXPECT_EQ(places(common_export, "OptConvertGatherNDGather"), std::vector<std::size_t>{28});
    EXPECT_TRUE(places(common, "OptConvertGatherNDGather").empty());

    const PassList target = factory._get_code_gen_passes();
    const PassList host = factory._get_code_gen_passes_val_on_host();
    // On the host IODataSetter moves from place 6 to the end and CINFOImporter comes in at 9. One
    // entry less and one more before ComplexityComputer leave it at 13 in both lists.
    EXPECT_EQ(places(target, "IODataSetter"), std::vector<std::size_t>{6});
    EXPECT_EQ(places(host, "IODataSetter"), std::vector<std::size_t>{15});
    EXPECT_EQ(places(host, "CINFOImporter"), std::vector<std::size_t>{9});
    EXPECT_TRUE(places(target, "CINFOImporter").empty());
    EXPECT_EQ(places(target, "ComplexityComputer"), std::vector<std::size_t>{13});
    EXPECT_EQ(places(host, "ComplexityComputer"), std::vector<std::size_t>{13});
    const auto exp = names(factory._get_export_onnx_passes());
    EXPECT_EQ(exp.front(), "AddWDimension");
    EXPECT_EQ(exp.back(), "OnnxAndJsonExporter");
}

TEST_F(Lists, AnalyzeListForEachKindOfTarget) {
    run.debug_all();
    // Hides the fixture's factory, which was constructed before debug_all() was called.
    TestFactory factory{run.context()};
    PassList c_code = factory.get_analyze_passes(run.ir);
    EXPECT_EQ(c_code.size(), 174u);
    EXPECT_EQ(tail(c_code, 5), (std::vector<std::string>{"GraphDescUpdater", "ConversionReportLogger",
                                                          "RtMemorySizeComputer", "ReportsGenerator", "Analytics"}));
    // The device check closes the analysis part that generate and validate share, before any writer.
    EXPECT_EQ(places(c_code, "MemoryDeviceChecker"), std::vector<std::size_t>{places(c_code, "SubGraphRenderer")[0] + 1});
    EXPECT_EQ(places(c_code, "ComplexityComputer").size(), 2u);
    // Asking for the list also writes this option: false for the C flow, true for the kwarn target
    // further down.
    EXPECT_FALSE(run.context().get_option(kOzmirnRtOption).get<bool>());
    EXPECT_NE(run.console.text().find("[AiPassFactoryQvmAI] --> 174 analyze passes scheduled: ['ModelAndParamIdentifier', "
                                      "'JsonMergeInterpreter',"),
              std::string::npos);

    run.context().set_option("optimize.only_onnx_export_opt", true);
    // 12 fewer than the 174 before, the same drop as from 155 to 143 in the analysis part.
    EXPECT_EQ(factory.get_analyze_passes(run.ir).size(), 162u);
    run.context().set_option("optimize.only_onnx_export_opt", false);

    run.context().set_option("general.import_only", true);
    EXPECT_EQ(names(factory.get_analyze_passes(run.ir)), names(factory._get_import_passes()));
    run.context().set_option("general.import_only", false);

    factory.kwarn = true;
    const PassList npu = factory.get_analyze_passes(run.ir);
    EXPECT_EQ(names(npu).front(), "KwarnOptionsParser");
    // One options parser, 75 common and 18 export entries, 5 more and 3 closing ones. The 3u makes
    // the whole sum unsigned, like size().
    EXPECT_EQ(npu.size(), 1 + 75 + 18 + 5 + 3u);
    EXPECT_TRUE(run.context().get_option(kOzmirnRtOption).get<bool>());
}

TEST_F(Lists, AnalyzeOnTheMicroprocessorFamilyIsRefusedNotSilentlyEmpty) {
    run.debug_all();
    TestFactory factory{run.context()};
    for (bool kwarn : {false, true}) {
        factory.kwarn = kwarn;
        factory.zaruzo = true;
        run.console.clear();
        try {
            factory.get_analyze_passes(run.ir);
            ADD_FAILURE() << "an empty analyze run would exit 0";
        } catch (const NotImplementedError&) {
        }
        const auto lines = run.console.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "Analyse mode is not supported yet on PELMOZAR");
        EXPECT_EQ(lines[1], "[AiPassFactoryQvmAI] --> 0 analyze passes scheduled: []");
        // The option is written before the refusal is thrown, so it follows kwarn even though no
        // list comes back.
        EXPECT_EQ(run.context().get_option(kOzmirnRtOption).get<bool>(), kwarn);
    }
}

TEST_F(Lists, GenerateListForEachKindOfTarget) {
    struct Case {
        bool zaruzo, kwarn;
        std::size_t size;
        std::vector<std::string> last;
        bool flag_set;
    };
    const std::vector<std::string> closing = {"RtMemorySizeComputer", "LicenseGenerator", "ReportsGenerator",
                                              "Analytics"};
    const std::size_t npu_flow = 1 + 75 + 18 + 5;
    // zaruzo alone gives a list of two. Together with kwarn it gets the 99 entries of the npu flow
    // plus one report, 100 in all, without the four closing entries and without the option being
    // written. The other rows come to 103 and 175.
    for (const Case& c : {Case{true, false, 2, {"ZaruzoCodeCompiler", "ZaruzoReport"}, false},
                          Case{true, true, npu_flow + 1, {"KwarnRelocGenerationPostProcess", "ZaruzoReport"}, false},
                          Case{false, true, npu_flow + 4, closing, true},
                          Case{false, false, 155 + 14 + 2 + 4, closing, true}}) {
        // A fresh context per row: has_option() can tell whether this call wrote the option only
        // if no earlier call did.
        PassRun local;
        TestFactory f(local.context());
        f.kwarn = c.kwarn;
        f.zaruzo = c.zaruzo;
        const PassList list = f.get_generate_passes(local.ir);
        EXPECT_EQ(list.size(), c.size) << c.zaruzo << c.kwarn;
        EXPECT_EQ(tail(list, c.last.size()), c.last);
        EXPECT_EQ(local.context().has_option(kOzmirnRtOption), c.flag_set);
    }
    const PassList c_flow = factory._get_generate_passes();
    EXPECT_EQ(tail(c_flow, 2), (std::vector<std::string>{"GraphDescUpdater", "RelocatableObjectBuilder"}));
    const PassList npu = factory._get_generate_passes(false, true, true, true);
    EXPECT_EQ(names(npu).front(), "KwarnOptionsParser") << "the unit's flag is tested first";
    EXPECT_EQ(npu.size(), npu_flow) << "its common list ignores only_onnx_export_opt";
    EXPECT_EQ(tail(npu, 3), (std::vector<std::string>{"KwarnEpochControllerPostProcess", "GraphDescUpdater",
                                                       "KwarnRelocGenerationPostProcess"}));
}

TEST_F(Lists, ValidateListByOptions) {
    Context& c = run.context();
    const PassList generated = factory.get_validate_passes(run.ir);
    // The template pass, 155 analysis and 14 code generation entries, GraphDescUpdater with
    // RelocatableObjectBuilder, and the 19 closing entries.
    EXPECT_EQ(generated.size(), 1 + 155 + 14 + 2 + 19u);
    EXPECT_EQ(names(generated).front(), "YorthValidationTemplate");
    EXPECT_EQ(tail(generated, 19), validate_tail);

    // On the board the device's sizing link follows the generation, before the board's build, as
    // generate holds the model to the device (a dry run: no board is looked for).
    c.set_option("validate.mode", "TARGET");
    c.set_option("env._DRY_RUN", true);
    const PassList board = factory.get_validate_passes(run.ir);
    // The length stays at 191 because RtMemorySizeComputer is moved, not added: it leaves its
    // place near the end and stands between the object builder, entry 172, and the validation
    // build.
    EXPECT_EQ(board.size(), generated.size());
    const std::vector<std::size_t> sizing = places(board, "RtMemorySizeComputer");
    ASSERT_EQ(sizing.size(), 1u);
    EXPECT_EQ(places(board, "RelocatableObjectBuilder"), std::vector<std::size_t>{sizing[0] - 1});
    EXPECT_EQ(places(board, "YorthValidationBuild"), std::vector<std::size_t>{sizing[0] + 1});
    c.set_option("env._DRY_RUN", false);

    c.set_option("validate.val_from_json", "net.json");
    c.set_option("validate.mode", "TARGET");
    const PassList target = factory.get_validate_passes(run.ir);
    // The five leading entries below and 19 more. With merge the list grows by nine, to 33.
    ASSERT_EQ(target.size(), 24u);
    const std::vector<std::string> target_names = names(target);
    EXPECT_EQ(std::vector<std::string>(target_names.begin(), target_names.begin() + 5),
              (std::vector<std::string>{"YorthValidationTemplate", "ModelAndParamIdentifier", "CutModel",
                                        "CINFOImporter", "IODataSetter"}));
    c.set_option("generate.merge", true);
    EXPECT_EQ(factory.get_validate_passes(run.ir).size(), 33u);

    // On the host too the described files are built, never a model generated again over them.
    c.set_option("validate.mode", "HOST");
    c.set_option("generate.merge", false);
    c.set_option("generate.ood", true);  // no file check on the host
    const PassList host = factory.get_validate_passes(run.ir);
    EXPECT_EQ(names(host), target_names);
}

TEST_F(Lists, ValidateFromJsonWithoutAModelSegmentIsRefused) {
    run.context().set_option("validate.val_from_json", "net.json");
    run.context().set_option("validate.mode", "SIMULATOR");
    try {
        factory.get_validate_passes(run.ir);
        ADD_FAILURE() << "a validation that runs no model was accepted";
    } catch (const ValParamError& e) {
        EXPECT_NE(e.str().find("\"SIMULATOR\""), std::string::npos) << e.str();
    }
}

// A mode the generated model cannot be run in here stops the list, before any pass writes a file;
// a dry run, which runs no model, is not stopped.
TEST_F(Lists, ValidateRefusesAModeNotAvailableHereBeforeAnyPass) {
    struct Case {
        const char* mode;
        const char* desc;
        bool dry_run;
        const char* refusal;  // nullptr: the list is made
    };
    // Two rows share the simulator mode and differ in the dry run flag alone, which shows that the
    // flag lifts the refusal.
    for (const Case& c : {
             Case{"SIMULATOR", "library", false,
                  "E204(ValParamError): validate --mode simulator: the in-sensor unit's simulator is not available here"},
             Case{"TARGET", "serial:COM3", false,
                  "E204(ValParamError): validate --desc serial:COM3: no board on a serial port here; the target mode "
                  "runs on the emulated mps2-an386 board (Cortex-M4)"},
             Case{"SIMULATOR", "library", true, nullptr},
             Case{"HOST", "library", false, nullptr},
         }) {
        SCOPED_TRACE(std::string(c.mode) + (c.dry_run ? " dry" : ""));
        run.context().set_option("validate.mode", c.mode);
        run.context().set_option("validate.desc", c.desc);
        run.context().set_option("env._DRY_RUN", c.dry_run);
        try {
            const PassList list = factory.get_validate_passes(run.ir);
            EXPECT_EQ(c.refusal, nullptr) << "made a list";
            EXPECT_EQ(tail(list, validate_tail.size()), validate_tail);
        } catch (const ValParamError& e) {
            // Must stop here when no refusal was expected, since comparing a string with a null
            // pointer below would be undefined.
            ASSERT_NE(c.refusal, nullptr) << e.str();
            EXPECT_EQ(e.str(), c.refusal);
        }
    }
}

TEST_F(Lists, OutOfDistributionFileMustExistBeforeTargetValidation) {
    // The process id keeps test runs going on at the same time out of each other's folder;
    // leftovers under the same id are removed first.
    const fs::path dir = fs::temp_directory_path() / ("corvane_ood_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "out" / "ood");
    const fs::path given = dir / "given.npz";
    const fs::path derived = dir / "out" / "ood" / "net_ood_validation.npz";
    struct Case {
        const char* name;
        bool given_exists;
        bool option_set;
        bool option_is_folder;
        bool derived_exists;
        bool ok;
    };
    Context& c = run.context();
    c.set_option("validate.val_from_json", "net.json");
    c.set_option("validate.mode", "TARGET");
    c.set_option("generate.ood", true);
    c.set_option("generate.merge", true);  // not consulted in the OOD branch
    c.set_option("general.output_dir", (dir / "out").string());
    c.set_option("general.name", "net");
    // Either file is enough. A given path counts only if it is a file, so a folder there falls
    // back to the derived one, and a missing file does too; with neither, the list is refused.
    for (const Case& k : {Case{"given file only", true, true, false, false, true},
                          Case{"given missing, derived present", false, true, false, true, true},
                          Case{"given is a folder, derived present", false, true, true, true, true},
                          Case{"option unset, derived present", false, false, false, true, true},
                          Case{"neither", false, true, false, false, false},
                          Case{"option unset, nothing", false, false, false, false, false}}) {
        // Removing a file that is not there is no error, so each row starts with neither file.
        fs::remove(given);
        fs::remove(derived);
        // The unnamed stream is destroyed at the end of the statement, so the file is written and
        // closed before the factory looks for it.
        if (k.given_exists) std::ofstream(given) << "x";
        if (k.derived_exists) std::ofstream(derived) << "x";
        c.set_option("validate.val_ood_npz",
                     k.option_set ? OptionValue(k.option_is_folder ? dir.string() : given.string()) : OptionValue());
        try {
            const PassList list = factory.get_validate_passes(run.ir);
            EXPECT_TRUE(k.ok) << k.name;
            EXPECT_EQ(list.size(), 24u) << k.name;
        } catch (const ValParamError& e) {
            EXPECT_FALSE(k.ok) << k.name;
            EXPECT_EQ(e.message(), "npz file for OOD Validation must be generated before validation.");
        }
    }
    fs::remove_all(dir);
}

TEST_F(Lists, ExportAndSupportedOpsLists) {
    run.debug_all();
    TestFactory factory{run.context()};
    run.context().set_option("optimize.only_onnx_export_opt", true);
    // The flag set above leaves the common part at 75, as the export variant has that length
    // either way; the 18 export entries follow.
    const PassList exp = factory.get_export_onnx_passes(run.ir);
    EXPECT_EQ(exp.size(), 75 + 18u);
    EXPECT_EQ(tail(exp, 18), names(factory._get_export_onnx_passes()));
    const PassList qkeras = factory.get_export_qkeras_passes(run.ir);
    EXPECT_EQ(qkeras.size(), 76u);
    EXPECT_EQ(names(qkeras).back(), "QKerasExporter");
    run.console.clear();
    EXPECT_EQ(names(factory.get_nulisad_passes(run.ir)), std::vector<std::string>{"SupportedOps"});
    EXPECT_EQ(run.console.text(), "[AiPassFactoryQvmAI] --> 1 nulisad passes scheduled: ['SupportedOps']\n");
}

// Every list the factory can give, for the checks that hold for all of them.
std::vector<std::pair<std::string, PassList>> every_list(PassRun& run, TestFactory& f) {
    // Ends up with 20 lists: 8 generate, 4 analyze, 5 validate and 3 others. The context of run
    // keeps the JSON file, the HOST mode and merge after the return.
    std::vector<std::pair<std::string, PassList>> all;
    for (bool zaruzo : {false, true})
        for (bool kwarn : {false, true})
            for (bool only : {false, true}) {
                f.zaruzo = zaruzo;
                f.kwarn = kwarn;
                run.context().set_option("optimize.only_onnx_export_opt", only);
                const std::string tag = fmt::format("z{}k{}o{}", zaruzo, kwarn, only);
                all.emplace_back("generate " + tag, f.get_generate_passes(run.ir));
                // Analyze throws for the zaruzo target, so it is asked for the other four
                // combinations only.
                if (!zaruzo) all.emplace_back("analyze " + tag, f.get_analyze_passes(run.ir));
            }
    run.context().set_option("optimize.only_onnx_export_opt", false);
    // The loops end with both target flags true, and the lists from here on are asked for in that
    // state.
    all.emplace_back("validate", f.get_validate_passes(run.ir));
    run.context().set_option("validate.val_from_json", "x.json");
    for (const char* mode : {"TARGET", "HOST"}) {
        run.context().set_option("validate.mode", mode);
        run.context().set_option("generate.merge", false);
        all.emplace_back(std::string("validate ") + mode, f.get_validate_passes(run.ir));
        run.context().set_option("generate.merge", true);
        all.emplace_back(std::string("validate merge ") + mode, f.get_validate_passes(run.ir));
    }
    all.emplace_back("export-onnx", f.get_export_onnx_passes(run.ir));
    all.emplace_back("export-qkeras", f.get_export_qkeras_passes(run.ir));
    all.emplace_back("supported-ops", f.get_nulisad_passes(run.ir));
    return all;
}

TEST_F(Lists, EveryListInitialisesWithoutASingletonClash) {
    for (auto& [name, list] : every_list(run, factory)) {
        // Run, factory and pass objects are made anew for each list, and the run that every_list()
        // changed is not used.
        PassRun local;
        AiPassFactoryQvmAI f(local.context());
        PassObjects objs = f.build_passes(list);
        ASSERT_EQ(objs.size(), list.size());
        for (auto& p : objs) {
            try {
                p->initialize(local.ir);
            } catch (const RuntimeError& e) {
                ADD_FAILURE() << name << ": " << e.message();
                break;
            }
        }
    }
}

TEST_F(Lists, RepeatedRewritesOfTheAnalysisListBothInitialise) {
    const PassList analysis = factory._get_analyze_passes();
    PassObjects objs = factory.build_passes(analysis);
    for (auto& p : objs) p->initialize(run.ir);
    for (const char* name : {"OptMergeScaleBias", "OptMergeScaleBiasReverse", "Simplifier"}) {
        std::size_t initialised = 0;
        // build_passes() gives one object per entry in order, so index i means the same pass in
        // both. The pointer comparison shows that the object was initialised with this run's
        // representation.
        for (std::size_t i = 0; i < analysis.size(); ++i)
            if (analysis[i]->name == name && objs[i]->get_ir() == &run.ir) ++initialised;
        EXPECT_GE(initialised, 2u) << name;
    }
}

TEST_F(Lists, CatalogueAndListsNameTheSameClasses) {
    std::set<std::string> listed;
    for (auto& [name, list] : every_list(run, factory))
        for (const PassClass* c : list) listed.insert(std::string(c->name));
    std::set<std::string> catalogue;
    for (const PassClass& c : pass_catalogue()) catalogue.insert(std::string(c.name));
    // Equality works both ways: a listed class missing from the catalogue fails, and so does a
    // catalogue class that no list contains. A new catalogue entry therefore needs a list that
    // every_list() reaches.
    EXPECT_EQ(listed, catalogue);
}

}  // namespace
}  // namespace unity_test_pass_lists
}  // namespace corvane
