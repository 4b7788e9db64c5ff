#!/usr/bin/python3
"""Writes the ONNX-ML test models (tree ensembles, support-vector classifiers, isolation forests
in their exported form, label encoders, linear classifiers, support-vector regressors), with
their inputs and references.

Usage: make_ml_models.py OUT_DIR

Hand-made models (tree lists written out) and models trained with scikit-learn, whose fitted
arrays (tree_.children_left/right, feature, threshold, value) this script turns into the
operator's nodes itself. For each model NAME: NAME.onnx, NAME.input.npy (float32 samples,
seeded) and, for a trained model, NAME.sklearn.npz with scikit-learn's own outputs for those
samples ("label" and "proba" of a classifier, "value" of a regressor, "label" and "scores" of an
isolation forest): an independent reference
beside ONNX Runtime. Thresholds are float32 (as the operator holds them), and the samples are
drawn uniformly, where a sample between a float64 threshold and its float32 rounding is a rare event.
"""
import os
import sys

import numpy as np
import onnx
from onnx import helper, TensorProto

ML = "ai.onnx.ml"


def save(out_dir, name, node, n_features, outputs, ml_opset=1):
    graph = helper.make_graph([node], name, [helper.make_tensor_value_info("X", TensorProto.FLOAT, [1, n_features])],
                              outputs)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13), helper.make_opsetid(ML, ml_opset)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out_dir, name + ".onnx"))


def regressor_outputs(targets):
    return [helper.make_tensor_value_info("Y", TensorProto.FLOAT, [1, targets])]


def classifier_outputs(classes):
    return [helper.make_tensor_value_info("label", TensorProto.INT64, [1]),
            helper.make_tensor_value_info("probabilities", TensorProto.FLOAT, [1, classes])]


class Trees:
    """Node and leaf lists, one tree after another."""

    def __init__(self):
        self.nodes = {k: [] for k in ("treeids", "nodeids", "featureids", "values", "modes", "truenodeids",
                                      "falsenodeids")}
        self.leaves = {k: [] for k in ("treeids", "nodeids", "ids", "weights")}

    def node(self, tree, nid, feature=0, value=0.0, mode="LEAF", yes=0, no=0):
        for k, v in zip(("treeids", "nodeids", "featureids", "values", "modes", "truenodeids", "falsenodeids"),
                        (tree, nid, feature, float(value), mode, yes, no)):
            self.nodes[k].append(v)

    def leaf(self, tree, nid, target, weight):
        for k, v in zip(("treeids", "nodeids", "ids", "weights"), (tree, nid, target, float(weight))):
            self.leaves[k].append(v)

    def add_sklearn_tree(self, tree_id, t, weights_of):
        """One fitted tree_: a branch sends x <= threshold to children_left; weights_of(node) gives
        the leaf's (target, weight) pairs."""
        for i in range(t.node_count):
            if t.children_left[i] == -1:
                self.node(tree_id, i)
                for target, w in weights_of(i):
                    self.leaf(tree_id, i, target, w)
            else:
                self.node(tree_id, i, int(t.feature[i]), np.float32(t.threshold[i]), "BRANCH_LEQ",
                          int(t.children_left[i]), int(t.children_right[i]))

    def attributes(self, leaf_prefix):
        a = {"nodes_" + k: v for k, v in self.nodes.items()}
        a.update({leaf_prefix + k: v for k, v in self.leaves.items()})
        return a


def regressor(trees, targets, **extra):
    return helper.make_node("TreeEnsembleRegressor", ["X"], ["Y"], domain=ML, n_targets=targets,
                            **trees.attributes("target_"), **extra)


def classifier(trees, labels, **extra):
    return helper.make_node("TreeEnsembleClassifier", ["X"], ["label", "probabilities"], domain=ML,
                            classlabels_int64s=labels, **trees.attributes("class_"), **extra)


def samples(rng, n_features, count=64, low=-2.0, high=2.0):
    return rng.uniform(low, high, size=(count, n_features)).astype(np.float32)


def hand_made(out, rng):
    # One tree, one target: x0 <= 0.5 ? (x1 <= -0.25 ? 1.5 : -2) : 3.
    t = Trees()
    t.node(0, 0, 0, 0.5, "BRANCH_LEQ", 1, 2)
    t.node(0, 1, 1, -0.25, "BRANCH_LEQ", 3, 4)
    t.node(0, 2)
    t.node(0, 3)
    t.node(0, 4)
    t.leaf(0, 2, 0, 3.0)
    t.leaf(0, 3, 0, 1.5)
    t.leaf(0, 4, 0, -2.0)
    save(out, "reg_one_tree", regressor(t, 1), 2, regressor_outputs(1))
    np.save(os.path.join(out, "reg_one_tree.input.npy"), samples(rng, 2))

    # Three trees, three targets, base values; target 2 is fed by one leaf only, so most samples
    # leave it unfed; a tree whose leaves feed several targets. Each post transform.
    def forest():
        t = Trees()
        t.node(0, 0, 0, 0.0, "BRANCH_LEQ", 1, 2)
        t.node(0, 1)
        t.node(0, 2)
        t.leaf(0, 1, 0, 0.75)
        t.leaf(0, 1, 1, -0.5)
        t.leaf(0, 2, 0, -1.25)
        t.node(1, 0, 2, 0.3, "BRANCH_LEQ", 1, 2)
        t.node(1, 1, 1, -1.0, "BRANCH_LEQ", 3, 4)
        t.node(1, 2)
        t.node(1, 3)
        t.node(1, 4)
        t.leaf(1, 2, 1, 2.0)
        t.leaf(1, 3, 2, 0.6)
        t.leaf(1, 4, 0, 0.1)
        t.leaf(1, 4, 1, 0.2)
        t.node(2, 0)
        t.leaf(2, 0, 1, -0.3)
        return t
    for pt in ("NONE", "LOGISTIC", "SOFTMAX", "SOFTMAX_ZERO", "PROBIT"):
        name = "reg_forest_" + pt.lower()
        # Probit needs scores in (0, 1).
        scale = 0.1 if pt == "PROBIT" else 1.0
        f = forest()
        f.leaves["weights"] = [w * scale for w in f.leaves["weights"]]
        base = [0.5, 0.25, -1.0] if pt != "PROBIT" else [0.5, 0.4, 0.3]
        save(out, name, regressor(f, 3, base_values=base, post_transform=pt), 3, regressor_outputs(3))
        np.save(os.path.join(out, name + ".input.npy"), samples(rng, 3))
    # The opset-3 form: thresholds and weights as tensors.
    f = forest()
    node = helper.make_node("TreeEnsembleRegressor", ["X"], ["Y"], domain=ML, n_targets=3, base_values=[0.5, 0.25, -1.0],
                            **{k: v for k, v in f.attributes("target_").items()
                               if k not in ("nodes_values", "target_weights")},
                            nodes_values_as_tensor=helper.make_tensor("v", TensorProto.FLOAT, [len(f.nodes["values"])],
                                                                      f.nodes["values"]),
                            target_weights_as_tensor=helper.make_tensor("w", TensorProto.FLOAT,
                                                                        [len(f.leaves["weights"])], f.leaves["weights"]))
    save(out, "reg_forest_opset3", node, 3, regressor_outputs(3), ml_opset=3)
    np.save(os.path.join(out, "reg_forest_opset3.input.npy"), samples(rng, 3))

    # Classifiers: three classes with base values and a class no leaf feeds; two classes whose
    # weights all go to one class (the binary case) under LOGISTIC with one base value.
    t = Trees()
    t.node(0, 0, 0, 0.0, "BRANCH_LEQ", 1, 2)
    t.node(0, 1)
    t.node(0, 2)
    t.leaf(0, 1, 0, 0.6)
    t.leaf(0, 1, 1, 0.4)
    t.leaf(0, 2, 1, 0.9)
    t.node(1, 0, 1, 0.5, "BRANCH_LEQ", 1, 2)
    t.node(1, 1)
    t.node(1, 2)
    t.leaf(1, 1, 0, 0.3)
    t.leaf(1, 2, 1, 0.2)
    save(out, "cls_three", classifier(t, [4, 7, 9], base_values=[0.1, 0.0, 0.5]), 2, classifier_outputs(3))
    np.save(os.path.join(out, "cls_three.input.npy"), samples(rng, 2))
    save(out, "cls_three_softmax", classifier(t, [0, 1, 2], post_transform="SOFTMAX"), 2, classifier_outputs(3))
    np.save(os.path.join(out, "cls_three_softmax.input.npy"), samples(rng, 2))
    t = Trees()
    t.node(0, 0, 0, 0.2, "BRANCH_LEQ", 1, 2)
    t.node(0, 1)
    t.node(0, 2)
    t.leaf(0, 1, 0, -0.8)
    t.leaf(0, 2, 0, 1.1)
    t.node(1, 0, 1, -0.1, "BRANCH_LEQ", 1, 2)
    t.node(1, 1)
    t.node(1, 2)
    t.leaf(1, 1, 0, 0.4)
    t.leaf(1, 2, 0, -0.5)
    save(out, "cls_binary_logistic", classifier(t, [0, 1], base_values=[0.05], post_transform="LOGISTIC"), 2,
         classifier_outputs(2))
    np.save(os.path.join(out, "cls_binary_logistic.input.npy"), samples(rng, 2))


def trained(out, rng):
    from sklearn.datasets import make_classification, make_regression
    from sklearn.ensemble import GradientBoostingClassifier, GradientBoostingRegressor, RandomForestClassifier
    from sklearn.ensemble import RandomForestRegressor
    from sklearn.tree import DecisionTreeClassifier

    def inputs(name, x):
        np.save(os.path.join(out, name + ".input.npy"), x.astype(np.float32))
        return x.astype(np.float32)

    # Random forest regressor, 8 trees, 2 targets: the mean of the trees' leaf values.
    x, y = make_regression(n_samples=300, n_features=5, n_targets=2, random_state=1)
    m = RandomForestRegressor(n_estimators=8, max_depth=5, random_state=1).fit(x, y)
    t = Trees()
    for k, e in enumerate(m.estimators_):
        v = e.tree_.value
        t.add_sklearn_tree(k, e.tree_, lambda i, v=v: [(j, v[i][j][0] / len(m.estimators_)) for j in range(2)])
    save(out, "skl_rf_regressor", regressor(t, 2), 5, regressor_outputs(2))
    xs = inputs("skl_rf_regressor", samples(rng, 5, low=-3, high=3))
    np.savez(os.path.join(out, "skl_rf_regressor.sklearn.npz"), value=m.predict(xs))

    # Gradient boosting regressor: base value the initial mean, leaves scaled by the learning rate.
    x, y = make_regression(n_samples=300, n_features=4, random_state=2)
    m = GradientBoostingRegressor(n_estimators=12, max_depth=3, learning_rate=0.2, random_state=2).fit(x, y)
    t = Trees()
    for k, e in enumerate(m.estimators_[:, 0]):
        v = e.tree_.value
        t.add_sklearn_tree(k, e.tree_, lambda i, v=v: [(0, m.learning_rate * v[i][0][0])])
    save(out, "skl_gb_regressor", regressor(t, 1, base_values=[float(m.init_.constant_[0][0])]), 4, regressor_outputs(1))
    xs = inputs("skl_gb_regressor", samples(rng, 4, low=-3, high=3))
    np.savez(os.path.join(out, "skl_gb_regressor.sklearn.npz"), value=m.predict(xs).reshape(-1, 1))

    # Classifiers: each leaf's class fractions (averaged over the trees of a forest).
    def fractions(trees, classes):
        def of(i, v):
            counts = v[i][0]
            return [(c, counts[c] / counts.sum() / trees) for c in range(classes)]
        return of

    x, y = make_classification(n_samples=300, n_features=6, n_informative=4, n_classes=3, random_state=3)
    m = DecisionTreeClassifier(max_depth=6, random_state=3).fit(x, y)
    t = Trees()
    t.add_sklearn_tree(0, m.tree_, lambda i, f=fractions(1, 3), v=m.tree_.value: f(i, v))
    save(out, "skl_tree_classifier", classifier(t, [0, 1, 2]), 6, classifier_outputs(3))
    xs = inputs("skl_tree_classifier", samples(rng, 6, low=-3, high=3))
    np.savez(os.path.join(out, "skl_tree_classifier.sklearn.npz"), label=m.predict(xs), proba=m.predict_proba(xs))

    x, y = make_classification(n_samples=300, n_features=5, n_informative=3, n_classes=3, random_state=4)
    m = RandomForestClassifier(n_estimators=10, max_depth=5, random_state=4).fit(x, y)
    t = Trees()
    for k, e in enumerate(m.estimators_):
        t.add_sklearn_tree(k, e.tree_, lambda i, f=fractions(10, 3), v=e.tree_.value: f(i, v))
    save(out, "skl_rf_classifier", classifier(t, [0, 1, 2]), 5, classifier_outputs(3))
    xs = inputs("skl_rf_classifier", samples(rng, 5, low=-3, high=3))
    np.savez(os.path.join(out, "skl_rf_classifier.sklearn.npz"), label=m.predict(xs), proba=m.predict_proba(xs))

    # Binary random forest: both classes carry weights (not the reference's binary case).
    x, y = make_classification(n_samples=300, n_features=4, n_informative=3, n_redundant=0, random_state=6)
    m = RandomForestClassifier(n_estimators=6, max_depth=4, random_state=6).fit(x, y)
    t = Trees()
    for k, e in enumerate(m.estimators_):
        t.add_sklearn_tree(k, e.tree_, lambda i, f=fractions(6, 2), v=e.tree_.value: f(i, v))
    save(out, "skl_rf_binary", classifier(t, [0, 1]), 4, classifier_outputs(2))
    xs = inputs("skl_rf_binary", samples(rng, 4, low=-3, high=3))
    # Its probabilities only: ONNX Runtime labels two classes that both carry weights by "the
    # second class scores above 0", not by the larger probability, and the generated code
    # follows ONNX Runtime (the reference of validate).
    np.savez(os.path.join(out, "skl_rf_binary.sklearn.npz"), proba=m.predict_proba(xs))

    # Binary gradient boosting: log-odds trees for class 1 only, the prior as the one base value,
    # LOGISTIC: the reference's binary case.
    x, y = make_classification(n_samples=300, n_features=4, n_informative=3, n_redundant=0, random_state=5)
    m = GradientBoostingClassifier(n_estimators=10, max_depth=3, learning_rate=0.3, random_state=5).fit(x, y)
    t = Trees()
    for k, e in enumerate(m.estimators_[:, 0]):
        v = e.tree_.value
        t.add_sklearn_tree(k, e.tree_, lambda i, v=v: [(0, m.learning_rate * v[i][0][0])])
    prior = float(m._raw_predict_init(x[:1])[0][0])
    save(out, "skl_gb_binary", classifier(t, [0, 1], base_values=[prior], post_transform="LOGISTIC"), 4,
         classifier_outputs(2))
    xs = inputs("skl_gb_binary", samples(rng, 4, low=-3, high=3))
    np.savez(os.path.join(out, "skl_gb_binary.sklearn.npz"), label=m.predict(xs), proba=m.predict_proba(xs))


def refused(out):
    """Models the compiler must refuse, each NAME.onnx with NAME.expect: the error text."""
    os.makedirs(out, exist_ok=True)

    def base():
        t = Trees()
        t.node(0, 0, 0, 0.5, "BRANCH_LEQ", 1, 2)
        t.node(0, 1)
        t.node(0, 2)
        t.leaf(0, 1, 0, 1.0)
        t.leaf(0, 2, 0, 2.0)
        t.node(1, 0, 1, 0.0, "BRANCH_LEQ", 1, 2)
        t.node(1, 1)
        t.node(1, 2)
        t.leaf(1, 1, 0, 0.5)
        t.leaf(1, 2, 0, -0.5)
        return t

    def write(name, node, expect, outputs=None):
        save(out, name, node, 2, outputs or regressor_outputs(1))
        with open(os.path.join(out, name + ".expect"), "w") as f:
            f.write(expect + "\n")

    write("aggregate_average", regressor(base(), 1, aggregate_function="AVERAGE"),
          "Error: 'aggregate_function' different from 'SUM' are not supported")
    t = base()
    t.nodes["modes"][0] = "BRANCH_LT"
    write("branch_lt", regressor(t, 1), "branch mode BRANCH_LT (only BRANCH_LEQ and LEAF are supported)")
    t = base()
    t.nodes["treeids"] = [0, 0, 1, 1, 0, 1]
    t.nodes["nodeids"] = [0, 1, 0, 1, 2, 2]
    write("trees_not_grouped", regressor(t, 1), "the trees are not listed in ascending id, each one's nodes together")
    t = base()
    for k in t.nodes:
        t.nodes[k] = t.nodes[k][3:] + t.nodes[k][:3]
    t.leaves["treeids"] = [1, 1, 0, 0]
    t.leaves["nodeids"] = [1, 2, 1, 2]
    t.leaves["weights"] = [0.5, -0.5, 1.0, 2.0]
    write("trees_descending", regressor(t, 1), "the trees are not listed in ascending id")
    t = base()
    t.nodes["nodeids"][1], t.nodes["nodeids"][2] = 2, 1
    write("node_ids_out_of_order", regressor(t, 1), "node ids must run 0..n-1 in listed order; 1 was expected")
    t = base()
    t.nodes["truenodeids"][0] = 3
    write("child_out_of_tree", regressor(t, 1), "its child 3 is not a later node of its tree of 3 nodes")
    t = base()
    t.nodes["truenodeids"][1] = 2
    write("leaf_with_child", regressor(t, 1), "a leaf whose child ids are 2 and 0, not 0")
    t = base()
    t.nodes["featureids"][3] = 2
    write("feature_beyond_input", regressor(t, 1), "feature id 2 is beyond the input's 2 features")
    t = base()
    t.leaves["ids"][3] = 1
    write("target_beyond_outputs", regressor(t, 1), "target_ids 1 is beyond the 1 outputs")
    t = base()
    t.leaves["treeids"][3] = 4
    write("target_tree_unknown", regressor(t, 1), "no node belongs to tree 4")
    t = base()
    t.leaves["nodeids"][0] = 0
    write("target_on_branch", regressor(t, 1), "node 0 of tree 0 is not a leaf")
    t = base()
    a = t.attributes("target_")
    del a["target_weights"]
    write("no_target_weights", helper.make_node("TreeEnsembleRegressor", ["X"], ["Y"], domain=ML, n_targets=1, **a),
          "it has no target_weights")
    write("base_values_length", regressor(base(), 1, base_values=[1.0, 2.0]),
          "base_values has 2 entries; 1 (one per output) or none are expected")
    # Support-vector classifiers: three classes of one support vector each over two features.
    def svc(**changes):
        a = dict(kernel_type="RBF", kernel_params=[0.5, 0.0, 3.0], support_vectors=[0.0, 1.0, 1.0, 0.0, -1.0, -1.0],
                 vectors_per_class=[1, 1, 1], coefficients=[1.0, 1.0, -1.0, 1.0, -1.0, -1.0], rho=[0.1, 0.2, 0.3],
                 classlabels_ints=[0, 1, 2])
        a.update(changes)
        a = {k: v for k, v in a.items() if v is not None}
        return helper.make_node("SVMClassifier", ["X"], ["label", "probabilities"], domain=ML, **a)
    write("svc_post_transform", svc(post_transform="SOFTMAX"), "post_transform SOFTMAX (only NONE is supported)",
          classifier_outputs(3))
    write("svc_vectors_fraction", svc(support_vectors=[0.0, 1.0, 1.0, 0.0, -1.0]),
          "support_vectors has 5 values, not a multiple of its 3 vectors", classifier_outputs(3))
    write("svc_vectors_features", svc(support_vectors=[0.0] * 9),
          "support vectors of 3 features for an input of 2", classifier_outputs(3))
    write("svc_coefficients_length", svc(coefficients=[1.0, 1.0, -1.0]),
          "coefficients has 3 values; 6 (classes - 1 times the 3 support vectors) are expected", classifier_outputs(3))
    write("svc_rho_length", svc(rho=[0.1, 0.2]), "rho has 2 values; 3 (one per class pair) are expected",
          classifier_outputs(3))
    write("svc_vectors_per_class_labels", svc(vectors_per_class=[2, 1]),
          "3 class labels for the 2 classes of vectors_per_class", classifier_outputs(3))
    write("svc_prob_a_alone", svc(prob_a=[1.0, 1.0, 1.0]), "prob_a and prob_b must be given together",
          classifier_outputs(3))
    write("svc_prob_length", svc(prob_a=[1.0, 1.0], prob_b=[0.0, 0.0]),
          "prob_a has 2 and prob_b 2 values; 3 (one per class pair) are expected", classifier_outputs(3))
    write("svc_linear_mode", svc(vectors_per_class=None, support_vectors=None),
          "SVMClassifier without support vectors (vectors_per_class empty: the linear mode)", classifier_outputs(3))
    write("svc_label_beyond_float", svc(classlabels_ints=[0, 1, 2 ** 24 + 1]),
          "class label 16777217 in C code (the C label is a float, exact up to 2^24)", classifier_outputs(3))
    write("svc_label_negative", svc(classlabels_ints=[1, -1, 2]),
          "SVMClassifier svc_0: class label -1 in C code (its label table holds labels from 0 up)",
          classifier_outputs(3))
    def columns(name, cols, expect, index_input=False):
        save_with_columns(out, name, cols, 2,
                          helper.make_node("SVMClassifier", ["picked"], ["label", "probabilities"], domain=ML,
                                           kernel_type="LINEAR", kernel_params=[0.0, 0.0, 0.0],
                                           support_vectors=[0.0, 1.0, 1.0, 0.0], vectors_per_class=[1, 1],
                                           coefficients=[1.0, -1.0], rho=[0.1], classlabels_ints=[0, 1]),
                          classifier_outputs(2), index_input)
        with open(os.path.join(out, name + ".expect"), "w") as f:
            f.write(expect + "\n")
    columns("columns_beyond_input", [1, 2], "index 2 is outside the 2 elements of the data's last axis")
    columns("columns_negative", [-1, 0], "index -1 is outside the 2 elements of the data's last axis")
    columns("columns_not_constant", [1, 0], "indices that are not a constant of the model", index_input=True)
    t = base()
    write("label_beyond_float", classifier(t, [0, 2 ** 24 + 1]),
          "class label 16777217 in C code (the C label is a float, exact up to 2^24)", classifier_outputs(2))
    t = base()
    node = helper.make_node("TreeEnsembleClassifier", ["X"], ["label", "probabilities"], domain=ML,
                            classlabels_strings=["no", "yes"], **t.attributes("class_"))
    write("text_labels", node, "graph output 'label' is a string tensor; strings cannot be imported",
          [helper.make_tensor_value_info("label", TensorProto.STRING, [1]),
           helper.make_tensor_value_info("probabilities", TensorProto.FLOAT, [1, 2])])


def equal_weights(out, rng):
    """Every leaf weight the same: the lossy compression's scale would be 0."""
    t = Trees()
    t.node(0, 0, 0, 0.0, "BRANCH_LEQ", 1, 2)
    t.node(0, 1)
    t.node(0, 2)
    t.leaf(0, 1, 0, 0.5)
    t.leaf(0, 2, 1, 0.5)
    save(out, "reg_equal_weights", regressor(t, 2), 1, regressor_outputs(2))
    np.save(os.path.join(out, "reg_equal_weights.input.npy"), samples(rng, 1))


def svc_node(m, proba, inputs="X", **extra):
    """A fitted sklearn.svm.SVC as the operator: libsvm's own signs (_dual_coef_, _intercept_:
    a positive pair score votes for the first class of the pair), one row of coefficients per
    other class."""
    attrs = dict(kernel_type=m.kernel.upper(), kernel_params=[float(m._gamma), float(m.coef0), float(m.degree)],
                 support_vectors=m.support_vectors_.ravel().tolist(), vectors_per_class=m.n_support_.tolist(),
                 coefficients=m._dual_coef_.ravel().tolist(), rho=m._intercept_.tolist(),
                 classlabels_ints=[int(c) for c in m.classes_])
    if proba:
        attrs.update(prob_a=m.probA_.tolist(), prob_b=m.probB_.tolist())
    attrs.update(extra)
    return helper.make_node("SVMClassifier", [inputs], ["label", "probabilities"], domain=ML, **attrs)


def svc_scores(m, xs, proba):
    """scikit-learn's scores as the operator gives them: the probabilities, or the one-vs-one
    decision values (two classes: the operator's -score, score, where scikit-learn's binary
    decision value is -score)."""
    if proba:
        return m.predict_proba(xs)
    d = m.decision_function(xs)
    return np.stack([d, -d], axis=1) if d.ndim == 1 else d


def support_vector_classifiers(out, rng):
    """Trained SVCs: each kernel, with and without the probability model, 2, 3 and 4 classes;
    labels other than 0..n-1. And one reading four of six input columns through
    ArrayFeatureExtractor."""
    from sklearn.datasets import make_classification
    from sklearn.svm import SVC

    for classes in (2, 3, 4):
        x, y = make_classification(n_samples=90 * classes, n_features=4, n_informative=3, n_redundant=0,
                                   n_classes=classes, n_clusters_per_class=1, random_state=10 + classes)
        labels = np.array([3, 8, 12, 20])[:classes]
        for kernel in ("linear", "poly", "rbf", "sigmoid"):
            for proba in (False, True):
                name = f"svc_{kernel}_{classes}{'_proba' if proba else ''}"
                m = SVC(kernel=kernel, C=1.0, degree=3, gamma="scale", coef0=0.5 if kernel != "linear" else 0.0,
                        probability=proba, decision_function_shape="ovo", random_state=7).fit(x, labels[y])
                save(out, name, svc_node(m, proba), 4, classifier_outputs(m.n_support_.size if proba else
                                                                          max(2, classes * (classes - 1) // 2)))
                xs = samples(rng, 4, low=-3, high=3)
                np.save(os.path.join(out, name + ".input.npy"), xs)
                np.savez(os.path.join(out, name + ".sklearn.npz"), label=m.predict(xs), scores=svc_scores(m, xs, proba))

    # Four of six columns, out of order, through ArrayFeatureExtractor (a constant index list).
    x, y = make_classification(n_samples=270, n_features=6, n_informative=4, n_redundant=0, n_classes=3,
                               n_clusters_per_class=1, random_state=21)
    columns = [4, 0, 5, 2]
    m = SVC(kernel="rbf", probability=True, random_state=7).fit(x[:, columns], y)
    save_with_columns(out, "svc_columns_rbf_3_proba", columns, 6, svc_node(m, True, inputs="picked"),
                      classifier_outputs(3))
    xs = samples(rng, 6, low=-3, high=3)
    np.save(os.path.join(out, "svc_columns_rbf_3_proba.input.npy"), xs)
    np.savez(os.path.join(out, "svc_columns_rbf_3_proba.sklearn.npz"), label=m.predict(xs[:, columns]),
             proba=m.predict_proba(xs[:, columns]))


def save_with_columns(out_dir, name, columns, n_features, node, outputs, index_input=False):
    """X -> ArrayFeatureExtractor(X, columns) -> node; the columns a constant, or (index_input) a
    graph input."""
    pick = helper.make_node("ArrayFeatureExtractor", ["X", "columns"], ["picked"], domain=ML)
    inputs = [helper.make_tensor_value_info("X", TensorProto.FLOAT, [1, n_features])]
    init = []
    if index_input:
        inputs.append(helper.make_tensor_value_info("columns", TensorProto.INT64, [len(columns)]))
    else:
        init.append(helper.make_tensor("columns", TensorProto.INT64, [len(columns)], columns))
    graph = helper.make_graph([pick, node], name, inputs, outputs, initializer=init)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13), helper.make_opsetid(ML, 1)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out_dir, name + ".onnx"))


EULER_GAMMA = 0.5772156649015329


def iforest_model(m, n_features, name, changes=None, float_label=False):
    """A fitted sklearn.ensemble.IsolationForest as the ONNX-ML graph an exporter writes: per
    tree a Gather of its features, a TreeEnsembleRegressor whose leaves give their own node id,
    two LabelEncoders from that id to the leaf's sample count and to its depth + 1, and the
    average-path-length correction c(n) in element-wise operators; then one Sum over the trees
    and the scoring tail (score = -2^(-sum / (trees * c(max_samples))) - offset, label
    1 - 2 * (score < 0))."""
    nodes, inits = [], []

    changes = changes or {}

    def const(cname, values, dtype=TensorProto.FLOAT):
        values = changes.get(cname, values)
        inits.append(helper.make_tensor(cname, dtype, [len(values)], values))
        return cname

    def op(kind, inputs, out, **attrs):
        nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out

    tree_out = []
    for k, (e, feats) in enumerate(zip(m.estimators_, m.estimators_features_)):
        t = e.tree_
        p = f"t{k}_"
        g = op("Gather", ["X", const(p + "features", [int(f) for f in feats], TensorProto.INT64)], p + "gathered", axis=1)
        depth = np.zeros(t.node_count, dtype=np.int64)
        for i in range(t.node_count):
            if t.children_left[i] != -1:
                depth[t.children_left[i]] = depth[i] + 1
                depth[t.children_right[i]] = depth[i] + 1
        trees = Trees()
        trees.add_sklearn_tree(0, t, lambda i: [(0, float(i))])
        nodes.append(helper.make_node("TreeEnsembleRegressor", [g], [p + "leaf"], domain=ML, n_targets=1,
                                      **trees.attributes("target_")))
        leaves = [i for i in range(t.node_count) if t.children_left[i] == -1]
        samples_of = changes.get(p + "samples", [float(t.n_node_samples[i]) for i in leaves])
        path_of = [float(depth[i] + 1) for i in leaves]
        c1 = op("Cast", [p + "leaf"], p + "leaf_i1", to=TensorProto.INT64)
        nodes.append(helper.make_node("LabelEncoder", [c1], [p + "n_le"], domain=ML, keys_int64s=leaves,
                                            values_floats=samples_of))
        n = op("Reshape", [p + "n_le", const(p + "shape1", [-1, 1], TensorProto.INT64)], p + "n")
        gt = op("Greater", [n, const(p + "two_gt", [2.0])], p + "gt")
        mask = op("Cast", [gt], p + "mask", to=TensorProto.FLOAT)
        nm = op("Mul", [n, mask], p + "nm")
        nm1 = op("Add", [nm, const(p + "minus_one", [-1.0])], p + "nm1")
        lg_in = op("Max", [nm1, const(p + "one_a", [1.0])], p + "lg_in")
        num = op("Max", [nm1, const(p + "zero_a", [0.0])], p + "num")
        den = op("Max", [nm, const(p + "one_b", [1.0])], p + "den")
        lg = op("Log", [lg_in], p + "lg")
        frac = op("Div", [num, den], p + "frac")
        h = op("Add", [lg, const(p + "gamma", [EULER_GAMMA])], p + "h")
        a = op("Mul", [frac, const(p + "minus_two", [-2.0])], p + "a")
        b = op("Mul", [h, const(p + "two_m", [2.0])], p + "b")
        eq = op("Equal", [n, const(p + "two_eq", [2.0])], p + "eq")
        c_big = op("Add", [a, b], p + "c_big")
        c2 = op("Cast", [p + "leaf"], p + "leaf_i2", to=TensorProto.INT64)
        nodes.append(helper.make_node("LabelEncoder", [c2], [p + "d_le"], domain=ML, keys_int64s=leaves,
                                      values_floats=path_of))
        eqf = op("Cast", [eq], p + "eqf", to=TensorProto.FLOAT)
        c_masked = op("Mul", [mask, c_big], p + "c_masked")
        d = op("Reshape", [p + "d_le", const(p + "shape2", [-1, 1], TensorProto.INT64)], p + "d")
        c = op("Add", [eqf, c_masked], p + "c")
        dc = op("Add", [d, c], p + "dc")
        tree_out.append(op("Add", [dc, const(p + "minus_one_end", [-1.0])], p + "path"))
    def apl(n):
        if n <= 1:
            return 0.0
        if n == 2:
            return 1.0
        return 2.0 * (np.log(n - 1.0) + EULER_GAMMA) - 2.0 * (n - 1.0) / n
    total = op("Sum", tree_out, "paths") if len(tree_out) > 1 else tree_out[0]
    q = op("Div", [total, const("norm", [len(m.estimators_) * apl(m.max_samples_)])], "q")
    nq = op("Neg", [q], "nq")
    pw = op("Pow", [const("base", [2.0]), nq], "pw")
    s = op("Neg", [pw], "score_samples")
    score = op("Add", [s, const("minus_offset", [float(-m.offset_)])], "scores")
    less = op("Less", [score, const("zero", [0.0])], "outlier")
    label_type = TensorProto.FLOAT if float_label else TensorProto.INT64
    lc = op("Cast", [less], "outlier_i", to=label_type)
    lm = op("Mul", [lc, const("minus_two_l", [-2], label_type)], "lm")
    op("Add", [lm, const("one_l", [1], label_type)], "label")
    graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("X", TensorProto.FLOAT, [1, n_features])],
                              [helper.make_tensor_value_info("label", label_type, [1, 1]),
                               helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, 1])],
                              initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13), helper.make_opsetid(ML, 2)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def isolation_forests(out, rng):
    """Trained isolation forests: 10 trees over all features (each tree's features in its own
    order), 6 trees over 3 of 5 features, and one tree (no Sum: the tree's last addition feeds the
    scoring). Forests whose constants differ from the exported ones (a tree's last constant, the
    power's base) are no isolation forest of the usual form: they stay ordinary layers and must
    still give ONNX Runtime's numbers (their label float, which those layers compute in C). A leaf sample count that is no integer is refused by name."""
    from sklearn.ensemble import IsolationForest
    forests = {}
    for name, n_features, kw in (("skl_iforest", 4, dict(n_estimators=10, max_samples=64)),
                                 ("skl_iforest_subset", 5, dict(n_estimators=6, max_samples=48, max_features=3)),
                                 ("skl_iforest_one_tree", 3, dict(n_estimators=1, max_samples=32))):
        fit = rng.normal(size=(256, n_features))
        fit[:12] += 4.0
        m = IsolationForest(random_state=3, **kw).fit(fit)
        forests[name] = (m, n_features)
        onnx.save(iforest_model(m, n_features, name), os.path.join(out, name + ".onnx"))
        xs = samples(rng, n_features, low=-3, high=3)
        np.save(os.path.join(out, name + ".input.npy"), xs)
        np.savez(os.path.join(out, name + ".sklearn.npz"), label=m.predict(xs),
                 scores=m.decision_function(xs).reshape(-1, 1))
    m, n_features = forests["skl_iforest"]
    for name, changes in (("iforest_other_tree_constant", {"t3_minus_one_end": [-0.5]}),
                          ("iforest_other_power_base", {"base": [3.0]})):
        onnx.save(iforest_model(m, n_features, name, changes, float_label=True), os.path.join(out, name + ".onnx"))
        np.save(os.path.join(out, name + ".input.npy"), samples(rng, n_features, low=-3, high=3))
    leaves = sum(1 for i in range(m.estimators_[2].tree_.node_count) if m.estimators_[2].tree_.children_left[i] == -1)
    onnx.save(iforest_model(m, n_features, "iforest_fractional_samples", {"t2_samples": [2.5] * leaves}),
              os.path.join(out, "refused", "iforest_fractional_samples.onnx"))
    with open(os.path.join(out, "refused", "iforest_fractional_samples.expect"), "w") as f:
        f.write("has the sample count 2.5, not an integer in 0..65535\n")

def label_encoders(out, rng):
    """LabelEncoders of each numeric key and value type, alone in a model: X is floored (and cast
    to int64 for integer keys) so that the samples hit the keys and miss them (the default). Text
    keys or values are refused by name."""
    def model(name, keys, values, int_keys, int_values, default=None):
        nodes = [helper.make_node("Floor", ["X"], ["floored"])]
        source = "floored"
        if int_keys:
            nodes.append(helper.make_node("Cast", ["floored"], ["ints"], to=TensorProto.INT64))
            source = "ints"
        attrs = {("keys_int64s" if int_keys else "keys_floats"): keys,
                 ("values_int64s" if int_values else "values_floats"): values}
        if default is not None:
            attrs["default_int64" if int_values else "default_float"] = default
        nodes.append(helper.make_node("LabelEncoder", [source], ["Y"], domain=ML, **attrs))
        graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("X", TensorProto.FLOAT, [1, 5])],
                                  [helper.make_tensor_value_info("Y", TensorProto.INT64 if int_values else TensorProto.FLOAT,
                                                                 [1, 5])])
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13), helper.make_opsetid(ML, 2)])
        m.ir_version = 8
        onnx.checker.check_model(m)
        onnx.save(m, os.path.join(out, name + ".onnx"))
        np.save(os.path.join(out, name + ".input.npy"), samples(rng, 5, low=-3, high=3))
    model("le_int_to_float", [-3, -1, 0, 2], [0.5, -1.25, 3.0, 7.75], True, False)
    model("le_int_to_int", [-3, -2, 0, 1], [10, 20, -5, 70000], True, True, default=99)
    model("le_float_to_int", [-3.0, -1.0, 0.0, 2.0], [4, 5, 6, 7], False, True)
    model("le_float_to_float", [-2.0, 1.0], [0.25, -8.0], False, False, default=1.5)
    # Text values between two encoders (the graph's tensors stay numeric at its ends).
    nodes = [helper.make_node("Cast", ["X"], ["ints"], to=TensorProto.INT64),
             helper.make_node("LabelEncoder", ["ints"], ["texts"], domain=ML, keys_int64s=[0, 1],
                              values_strings=["no", "yes"]),
             helper.make_node("LabelEncoder", ["texts"], ["Y"], domain=ML, keys_strings=["no", "yes"],
                              values_floats=[0.0, 1.0])]
    graph = helper.make_graph(nodes, "le_text_values", [helper.make_tensor_value_info("X", TensorProto.FLOAT, [1, 2])],
                              [helper.make_tensor_value_info("Y", TensorProto.FLOAT, [1, 2])])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13), helper.make_opsetid(ML, 2)])
    m.ir_version = 8
    onnx.checker.check_model(m)
    onnx.save(m, os.path.join(out, "refused", "le_text_values.onnx"))
    with open(os.path.join(out, "refused", "le_text_values.expect"), "w") as f:
        f.write("text keys or values (values_strings) in C code\n")
    # Tables that do not pair up.
    for name, attrs, expect in (
            ("le_lengths", dict(keys_int64s=[0, 1, 2], values_floats=[1.0, 2.0]),
             "keys_int64s has 3 entries and values_floats 2; one value per key is expected"),
            ("le_two_key_lists", dict(keys_int64s=[0, 1], keys_floats=[0.0, 1.0], values_floats=[1.0, 2.0]),
             "one of keys_int64s or keys_floats is expected, both given"),
            ("le_value_beyond_int32", dict(keys_int64s=[0, 1], values_int64s=[1, 2 ** 31]),
             "value 2147483648 in C code (int32 tensors)")):
        nodes = [helper.make_node("Cast", ["X"], ["ints"], to=TensorProto.INT64),
                 helper.make_node("LabelEncoder", ["ints"], ["Y"], domain=ML, **attrs)]
        y_type = TensorProto.INT64 if "values_int64s" in attrs else TensorProto.FLOAT
        graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("X", TensorProto.FLOAT, [1, 2])],
                                  [helper.make_tensor_value_info("Y", y_type, [1, 2])])
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13), helper.make_opsetid(ML, 2)])
        m.ir_version = 8
        onnx.save(m, os.path.join(out, "refused", name + ".onnx"))
        with open(os.path.join(out, "refused", name + ".expect"), "w") as f:
            f.write(expect + "\n")


def linear_classifiers(out, rng):
    """Trained scikit-learn linear models as LinearClassifier nodes, the operator's attributes
    written from their fitted coef_ and intercept_: multinomial logistic regression (SOFTMAX),
    a binary one as two opposite scores (LOGISTIC: predict_proba exactly), linear SVCs with their
    decision values (NONE; binary: one score, written 1 - d, d), their logistic (LOGISTIC), and
    hand-made probit and zero-softmax cases (ONNX Runtime the reference)."""
    from sklearn.datasets import make_classification
    from sklearn.linear_model import LogisticRegression
    from sklearn.svm import LinearSVC

    def node(coef, intercept, labels, transform, **extra):
        attrs = dict(coefficients=np.asarray(coef, np.float64).ravel().tolist(),
                     intercepts=np.asarray(intercept, np.float64).ravel().tolist(), post_transform=transform)
        if labels is not None:
            attrs["classlabels_ints"] = [int(v) for v in labels]
        attrs.update(extra)
        return helper.make_node("LinearClassifier", ["X"], ["label", "probabilities"], domain=ML, **attrs)

    def data(classes, seed, features=4):
        x, y = make_classification(n_samples=80 * classes, n_features=features, n_informative=3, n_redundant=0,
                                   n_classes=classes, n_clusters_per_class=1, random_state=seed)
        return x, np.array([3, 8, 12, 20])[:classes][y]

    def write(name, n, width, xs, **ref):
        save(out, name, n, xs.shape[1], classifier_outputs(width))
        np.save(os.path.join(out, name + ".input.npy"), xs)
        if ref:
            np.savez(os.path.join(out, name + ".sklearn.npz"), **ref)

    x, y = data(3, 31)
    m = LogisticRegression(max_iter=500).fit(x, y)
    xs = samples(rng, 4, low=-3, high=3)
    write("lc_logreg_3_softmax", node(m.coef_, m.intercept_, m.classes_, "SOFTMAX", multi_class=1), 3, xs,
          label=m.predict(xs), proba=m.predict_proba(xs))

    # The converters' usual tail: the probabilities as one {label: probability} map a row.
    lc = node(m.coef_, m.intercept_, m.classes_, "SOFTMAX", multi_class=1)
    lc.output[1] = "probability_tensor"
    zipmap = helper.make_node("ZipMap", ["probability_tensor"], ["output_probability"], domain=ML,
                              classlabels_int64s=[int(v) for v in m.classes_])
    maps = onnx.TypeProto()
    maps.sequence_type.elem_type.map_type.key_type = TensorProto.INT64
    maps.sequence_type.elem_type.map_type.value_type.tensor_type.elem_type = TensorProto.FLOAT
    graph = helper.make_graph([lc, zipmap], "lc_logreg_3_zipmap",
                              [helper.make_tensor_value_info("X", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("label", TensorProto.INT64, [1]),
                               onnx.ValueInfoProto(name="output_probability", type=maps)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13), helper.make_opsetid(ML, 1)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, "lc_logreg_3_zipmap.onnx"))
    xs = samples(rng, 4, low=-3, high=3)
    np.save(os.path.join(out, "lc_logreg_3_zipmap.input.npy"), xs)
    np.savez(os.path.join(out, "lc_logreg_3_zipmap.sklearn.npz"), label=m.predict(xs), proba=m.predict_proba(xs))

    x, y = data(2, 32)
    m = LogisticRegression(max_iter=500).fit(x, y)
    xs = samples(rng, 4, low=-3, high=3)
    write("lc_logreg_2_logistic", node(np.vstack([-m.coef_, m.coef_]), [-m.intercept_[0], m.intercept_[0]],
                                       m.classes_, "LOGISTIC"), 2, xs, label=m.predict(xs), proba=m.predict_proba(xs))

    x, y = data(4, 33)
    m = LinearSVC(C=0.5, max_iter=20000, random_state=0).fit(x, y)
    xs = samples(rng, 4, low=-3, high=3)
    write("lc_linsvc_4_none", node(m.coef_, m.intercept_, m.classes_, "NONE"), 4, xs, label=m.predict(xs),
          scores=m.decision_function(xs))
    xs = samples(rng, 4, low=-3, high=3)
    write("lc_linsvc_4_logistic", node(m.coef_, m.intercept_, m.classes_, "LOGISTIC"), 4, xs, label=m.predict(xs),
          scores=1.0 / (1.0 + np.exp(-m.decision_function(xs).astype(np.float64))))

    x, y = data(2, 34)
    m = LinearSVC(C=0.5, max_iter=20000, random_state=0).fit(x, y)
    xs = samples(rng, 4, low=-3, high=3)
    d = m.decision_function(xs)
    write("lc_linsvc_2_one_score", node(m.coef_, m.intercept_, m.classes_, "NONE"), 2, xs, label=m.predict(xs),
          scores=np.stack([1.0 - d, d], axis=1))

    # Scores in (0, 1), where the probit is defined; one of them without labels (0 or 1).
    xs = samples(rng, 2, low=-2, high=2)
    write("lc_one_score_probit", node([[0.1, -0.05]], [0.5], None, "PROBIT"), 1, xs)
    xs = samples(rng, 2, low=-2, high=2)
    write("lc_three_probit", node([[0.1, -0.05], [-0.08, 0.02], [0.0, 0.1]], [0.5, 0.4, 0.6], [1, 2, 3], "PROBIT"), 3,
          xs)
    # The middle score is exactly 0 on every row: the zero form leaves it out of the sum.
    xs = samples(rng, 2, low=-2, high=2)
    write("lc_three_softmax_zero", node([[1.0, -0.5], [0.0, 0.0], [-0.3, 0.8]], [0.2, 0.0, -0.1], [0, 1, 2],
                                        "SOFTMAX_ZERO"), 3, xs)


def svm_regressors(out, rng):
    """Trained scikit-learn SVRs of each kernel, a LinearSVR (the operator's linear mode, no
    support vectors) and a OneClassSVM (one_class: +1 or -1), each with scikit-learn's predict."""
    from sklearn.datasets import make_regression
    from sklearn.svm import SVR, LinearSVR, OneClassSVM

    def node(**attrs):
        return helper.make_node("SVMRegressor", ["X"], ["Y"], domain=ML, **attrs)

    def of(m, one_class=0):
        return node(kernel_type=m.kernel.upper(), kernel_params=[float(m._gamma), float(m.coef0), float(m.degree)],
                    support_vectors=m.support_vectors_.ravel().tolist(), n_supports=int(m.support_vectors_.shape[0]),
                    coefficients=m.dual_coef_.ravel().tolist(), rho=[float(m.intercept_[0])], one_class=one_class)

    x, y = make_regression(n_samples=200, n_features=4, noise=5.0, random_state=41)
    y = y / np.abs(y).max()
    for kernel in ("linear", "poly", "rbf", "sigmoid"):
        m = SVR(kernel=kernel, C=2.0, degree=3, gamma="scale", coef0=0.5 if kernel != "linear" else 0.0,
                epsilon=0.05).fit(x, y)
        name = f"svr_{kernel}"
        save(out, name, of(m), 4, regressor_outputs(1))
        xs = samples(rng, 4, low=-3, high=3)
        np.save(os.path.join(out, name + ".input.npy"), xs)
        np.savez(os.path.join(out, name + ".sklearn.npz"), value=m.predict(xs).reshape(-1, 1))

    m = LinearSVR(C=1.0, epsilon=0.0, max_iter=20000, random_state=0).fit(x, y)
    save(out, "svr_linear_mode", node(kernel_type="LINEAR", kernel_params=[0.0, 0.0, 0.0],
                                      coefficients=m.coef_.ravel().tolist(), n_supports=0,
                                      rho=[float(m.intercept_[0])]), 4, regressor_outputs(1))
    xs = samples(rng, 4, low=-3, high=3)
    np.save(os.path.join(out, "svr_linear_mode.input.npy"), xs)
    np.savez(os.path.join(out, "svr_linear_mode.sklearn.npz"), value=m.predict(xs).reshape(-1, 1))

    m = OneClassSVM(kernel="rbf", gamma=0.3, nu=0.2).fit(x[:, :3])
    save(out, "svr_one_class_rbf", of(m, one_class=1), 3, regressor_outputs(1))
    xs = samples(rng, 3, low=-3, high=3)
    np.save(os.path.join(out, "svr_one_class_rbf.input.npy"), xs)
    np.savez(os.path.join(out, "svr_one_class_rbf.sklearn.npz"), value=m.predict(xs).reshape(-1, 1).astype(np.float64))


def refused_linear(out):
    """LinearClassifier and SVMRegressor models the compiler must refuse (NAME.expect the text)."""
    os.makedirs(out, exist_ok=True)

    def write(name, node, expect, outputs, n_features=2):
        save(out, name, node, n_features, outputs)
        with open(os.path.join(out, name + ".expect"), "w") as f:
            f.write(expect + "\n")

    def lc(**changes):
        attrs = dict(coefficients=[1.0, 0.5, -1.0, 0.25, 0.0, 1.0], intercepts=[0.0, 0.1, -0.1],
                     classlabels_ints=[1, 2, 3], post_transform="NONE")
        attrs.update(changes)
        attrs = {k: v for k, v in attrs.items() if v is not None}
        return helper.make_node("LinearClassifier", ["X"], ["label", "probabilities"], domain=ML, **attrs)

    write("lc_coefficients_length", lc(coefficients=[1.0, 0.5, -1.0]),
          "Node 0 (LinearClassifier): coefficients has 3 values; 6 (3 scores of 2 features) are expected",
          classifier_outputs(3))
    write("lc_labels_count", lc(classlabels_ints=[1, 2]),
          "Node 0 (LinearClassifier): 2 class labels for its 3 scores", classifier_outputs(3))
    write("lc_no_intercepts", lc(intercepts=None),
          "Node 0 (LinearClassifier): no intercepts (one per score is needed)", classifier_outputs(3))
    write("lc_one_score_logistic", lc(coefficients=[1.0, 0.5], intercepts=[0.0], classlabels_ints=[4, 7],
                                      post_transform="LOGISTIC"),
          "post_transform LOGISTIC of a single score with two class labels (only NONE is supported there)",
          classifier_outputs(2))
    write("lc_text_labels", lc(classlabels_ints=None, classlabels_strings=["a", "b", "c"]),
          "graph output 'label' is a string tensor; strings cannot be imported",
          [helper.make_tensor_value_info("label", TensorProto.STRING, [1]),
           helper.make_tensor_value_info("probabilities", TensorProto.FLOAT, [1, 3])])

    # A ZipMap whose maps feed another node (declared a tensor there, which no converter writes):
    # only a ZipMap writing a graph output can be dropped.
    zipmap_graph = helper.make_graph(
        [lc(), helper.make_node("ZipMap", ["probabilities"], ["maps"], domain=ML, classlabels_int64s=[1, 2, 3]),
         helper.make_node("Identity", ["maps"], ["after"])], "zipmap_inside",
        [helper.make_tensor_value_info("X", TensorProto.FLOAT, [1, 2])],
        [helper.make_tensor_value_info("label", TensorProto.INT64, [1]),
         helper.make_tensor_value_info("after", TensorProto.FLOAT, [1, 3])])
    zipmap_model = helper.make_model(zipmap_graph, opset_imports=[helper.make_opsetid("", 13), helper.make_opsetid(ML, 1)])
    zipmap_model.ir_version = 8
    onnx.save(zipmap_model, os.path.join(out, "zipmap_inside.onnx"))
    with open(os.path.join(out, "zipmap_inside.expect"), "w") as f:
        f.write("NOT IMPLEMENTED: ZipMap: its maps ('maps') feed further nodes\n")

    def svr(**changes):
        attrs = dict(kernel_type="RBF", kernel_params=[0.5, 0.0, 3.0], support_vectors=[0.0, 1.0, 1.0, 0.0],
                     n_supports=2, coefficients=[0.5, -0.5], rho=[0.1])
        attrs.update(changes)
        attrs = {k: v for k, v in attrs.items() if v is not None}
        return helper.make_node("SVMRegressor", ["X"], ["Y"], domain=ML, **attrs)

    write("svr_coefficients_length", svr(coefficients=[0.5]),
          "Node 0 (SVMRegressor): coefficients has 1 values; 2 (one per support vector) are expected",
          regressor_outputs(1))
    write("svr_vectors_features", svr(support_vectors=[0.0, 1.0, 1.0, 0.0, 2.0, 2.0]),
          "Node 0 (SVMRegressor): support vectors of 3 features for an input of 2", regressor_outputs(1))
    write("svr_rho_length", svr(rho=[0.1, 0.2]), "Node 0 (SVMRegressor): rho has 2 values; 1 is expected",
          regressor_outputs(1))
    write("svr_post_transform", svr(post_transform="LOGISTIC"),
          "NOT IMPLEMENTED: SVMRegressor: post_transform LOGISTIC (only NONE is supported)", regressor_outputs(1))
    write("svr_kernel_params", svr(kernel_params=[0.5]),
          "Node 0 (SVMRegressor): kernel_params must hold gamma, coef0 and degree for the RBF kernel",
          regressor_outputs(1))


def refused_opsets(out):
    """One model of each ONNX-ML operator family at an ai.onnx.ml opset beyond the three the
    importers read (NAME.expect the text, which names the operator)."""
    os.makedirs(out, exist_ok=True)
    t = Trees()
    t.node(0, 0)
    t.leaf(0, 0, 0, 1.0)
    cases = (
        ("trees_ml_opset4", regressor(t, 1), regressor_outputs(1), "TreeEnsembleRegressor:"),
        ("lc_ml_opset4", helper.make_node("LinearClassifier", ["X"], ["label", "probabilities"], domain=ML,
                                          coefficients=[1.0, 0.5, -1.0, 0.25], intercepts=[0.0, 0.1],
                                          classlabels_ints=[1, 2]), classifier_outputs(2), "LinearClassifier:"),
        ("svr_ml_opset4", helper.make_node("SVMRegressor", ["X"], ["Y"], domain=ML, kernel_type="LINEAR",
                                           coefficients=[0.5, -0.5], rho=[0.1]), regressor_outputs(1), "SVMRegressor:"),
        ("svc_ml_opset4", helper.make_node("SVMClassifier", ["X"], ["label", "probabilities"], domain=ML,
                                           kernel_type="LINEAR", support_vectors=[0.0, 1.0, 1.0, 0.0],
                                           vectors_per_class=[1, 1], coefficients=[0.5, -0.5], rho=[0.1],
                                           classlabels_ints=[0, 1]), classifier_outputs(2), "SVMClassifier:"),
        ("le_ml_opset4", helper.make_node("LabelEncoder", ["X"], ["Y"], domain=ML, keys_floats=[0.0, 1.0],
                                          values_floats=[2.0, 3.0]),
         [helper.make_tensor_value_info("Y", TensorProto.FLOAT, [1, 2])], "(output 'Y'):"),
    )
    # Each text names the operator (the label encoder by its node and output).
    for name, node, outputs, who in cases:
        graph = helper.make_graph([node], name, [helper.make_tensor_value_info("X", TensorProto.FLOAT, [1, 2])], outputs)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13), helper.make_opsetid(ML, 4)])
        model.ir_version = 8
        onnx.save(model, os.path.join(out, name + ".onnx"))
        with open(os.path.join(out, name + ".expect"), "w") as f:
            f.write("%s ai.onnx.ml opset 4 (opsets 1 to 3 are supported)\n" % who)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(59)
    hand_made(out, rng)
    trained(out, rng)
    equal_weights(out, rng)
    support_vector_classifiers(out, rng)
    refused(os.path.join(out, "refused"))
    isolation_forests(out, rng)
    label_encoders(out, rng)
    # A generator of their own: the models above stay as they were.
    rng = np.random.default_rng(61)
    linear_classifiers(out, rng)
    svm_regressors(out, rng)
    refused_linear(os.path.join(out, "refused"))
    refused_opsets(os.path.join(out, "refused"))


if __name__ == "__main__":
    main()
