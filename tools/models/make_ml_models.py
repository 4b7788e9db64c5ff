#!/usr/bin/python3
"""Writes the ONNX-ML test models of the tree ensembles, with their inputs and references.

Usage: make_ml_models.py OUT_DIR

Hand-made models (tree lists written out) and models trained with scikit-learn, whose fitted
arrays (tree_.children_left/right, feature, threshold, value) this script turns into the
operator's nodes itself. For each model NAME: NAME.onnx, NAME.input.npy (float32 samples,
seeded) and, for a trained model, NAME.sklearn.npz with scikit-learn's own outputs for those
samples ("label" and "proba" of a classifier, "value" of a regressor): an independent reference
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

def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(59)
    hand_made(out, rng)
    trained(out, rng)
    equal_weights(out, rng)
    support_vector_classifiers(out, rng)
    refused(os.path.join(out, "refused"))


if __name__ == "__main__":
    main()
