// The Keras wrapper layer classes. Neither makes a layer of its own: each reads its wrapper into
// the layers it stands for (formats/keras/keras_wrapper_plan.hpp), which the Keras importer
// imports through their own classes.
//
// TimeDistributed: over a layer that works on the last axis alone (Dense, Activation, Dropout,
// ReLU, LeakyReLU, Softmax on the last axis), that layer itself keeps the time axis and is the
// layer applied at each step (a Softmax over other axes: over the model's axes they stand for);
// other wrapped layers are refused by name.
// Bidirectional: a GRU, LSTM or SimpleRNN as a forward layer `forward_<name>` and a backward one
// `backward_<name>` (go_backwards; an explicit backward_layer honoured), weights split by their
// forward_/backward_ names or in halves; the merge modes concat, sum, mul, ave give
// Concatenate, Add, Multiply, Average; None leaves the two outputs. With return_sequences the
// backward sequence is put back into time order before the merge, as Keras does.
#pragma once

#include "irs/objects/layer/layer_class_info.hpp"

namespace corvane {

struct TimeDistributed {
    static KerasWrapperPlan plan_keras_wrapper(const KerasWrapperCall& call);
    static const LayerClassInfo class_record;
};

struct Bidirectional {
    static KerasWrapperPlan plan_keras_wrapper(const KerasWrapperCall& call);
    static const LayerClassInfo class_record;
};

}  // namespace corvane
