"use client";
import { useInfiniteQuery, useMutation, useQuery } from "@tanstack/react-query";
import { invoke, isInShell } from "../commands";
import { emptyPage, nextPageParam, previousPageParam, type PaginatedResponse } from "../paging";
import { useRefetchOnEvent, useStatusPoll } from "../eventRefetch";
import { queryClient } from "../queryClient";
import type { ModelDownloadState, ModelDownloadStatus } from "../records";
export type { ModelDownloadState, ModelDownloadStatus } from "../records";

export const AI_MODEL_KEY = "ai-models";
export const AI_MODEL_DOWNLOAD_STATUS_KEY = [AI_MODEL_KEY, "download-status"] as const;
export const AI_MODEL_CACHE_PATH_KEY = [AI_MODEL_KEY, "cache-path"] as const;

export interface AiModel {
  id: string;
  name: string;
  model_path: string;
  model_path_relative?: string | null;
}

export type { PaginatedResponse };

const IDLE_STATUS: ModelDownloadStatus = { running: false, status: "idle", updatedAtEpochMs: 0 };

// A download's start, every step of it and its end come as "ai-model-download-progress" events: the
// status is read at once on each, polled while a download runs, and left alone otherwise.
export function useAiModelDownloadStatus() {
  useRefetchOnEvent("ai-model-download-progress", AI_MODEL_DOWNLOAD_STATUS_KEY);
  const refetchInterval = useStatusPoll(AI_MODEL_DOWNLOAD_STATUS_KEY, 750);
  return useQuery({
    queryKey: AI_MODEL_DOWNLOAD_STATUS_KEY,
    queryFn: async (): Promise<ModelDownloadStatus> => (isInShell() ? invoke("get_ai_model_download_status") : IDLE_STATUS),
    refetchInterval,
    refetchIntervalInBackground: true,
  });
}

/** A repo id alone, or with the model name whose folder a resumed download continues in. */
export function useDownloadAiModelFromHuggingface() {
  return useMutation({
    mutationFn: (request: string | { repoId: string; modelName?: string | null }) =>
      invoke("download_ai_model_from_huggingface", typeof request === "string" ? { repoId: request } : request),
    onSuccess: () => queryClient.invalidateQueries({ queryKey: AI_MODEL_DOWNLOAD_STATUS_KEY }),
  });
}

export function useCancelAiModelDownload() {
  return useMutation({
    mutationFn: () => invoke("cancel_ai_model_download"),
    onSuccess: () => queryClient.invalidateQueries({ queryKey: AI_MODEL_DOWNLOAD_STATUS_KEY }),
  });
}

export function useGetAiModelCachePath() {
  return useQuery({
    queryKey: AI_MODEL_CACHE_PATH_KEY,
    queryFn: async (): Promise<string | null> => (isInShell() ? invoke("get_ai_model_cache_path") : null),
  });
}

export function useGetAiModelsInfinite(pageSize: number, enabled = true) {
  return useInfiniteQuery({
    queryKey: [AI_MODEL_KEY, "infinite", pageSize],
    queryFn: ({ pageParam }) =>
      isInShell()
        ? invoke("get_ai_models_paginated", { pagination: { page: pageParam, page_size: pageSize } })
        : Promise.resolve(emptyPage<AiModel>(pageParam, pageSize)),
    initialPageParam: 1,
    getNextPageParam: nextPageParam,
    getPreviousPageParam: previousPageParam,
    enabled,
  });
}

export function useSyncAiModelsFromCache() {
  return useMutation({
    mutationFn: () => invoke("sync_ai_models_from_cache"),
    onSuccess: () => queryClient.invalidateQueries({ queryKey: [AI_MODEL_KEY] }),
  });
}
